# libquor exports exactly the functions include/quor.h declares with QUOR_API.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME quor.exported_symbols
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/exports/check_exports.py
          --nm ${CMAKE_NM} --header ${PROJECT_SOURCE_DIR}/include/quor.h --macro QUOR_API
          --library $<TARGET_FILE:quor>)
