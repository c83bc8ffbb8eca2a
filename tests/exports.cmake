# libklex exports exactly its declared interface: every function klex.h declares (zlib's under
# their z_ names), and every name the system zlib exports, with the symbol version zlib gives it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_file(KLEX_SYSTEM_ZLIB libz.so.1 PATHS /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu NO_DEFAULT_PATH)
add_test(NAME exports.klex_interface
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/exports/check_klex_exports.py
          --cc ${CMAKE_C_COMPILER}
          --readelf ${CMAKE_READELF}
          --include-dir ${PROJECT_SOURCE_DIR}/include
          --library $<TARGET_FILE:klex>
          --system-zlib ${KLEX_SYSTEM_ZLIB}
          --version-script ${PROJECT_SOURCE_DIR}/src/switch/klex.map)
