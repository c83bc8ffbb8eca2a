# Unmodified zlib programs run with libklex preloaded: a C program linked against the system zlib
# alone, and Python's zlib module. Both read one corpus file and a gzip copy of it that the C
# program writes first, without libklex, through the system zlib.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

add_executable(klex_preload_probe ${CMAKE_CURRENT_SOURCE_DIR}/preload/preload_probe.c)
target_link_libraries(klex_preload_probe PRIVATE ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS}
                                                 klex_warnings klex_sanitizers)

set(klex_preload_data ${KLEX_TEST_CORPUS_DIR}/alice29.txt)
set(klex_preload_gzip ${CMAKE_CURRENT_BINARY_DIR}/preload/alice29.txt.gz)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/preload)

# A sanitizer-built libklex needs its runtime loaded ahead of every other library. The C program
# is built with the same sanitizers and, with GCC, links the shared runtime: preloading it first
# loads that very copy. Leaks are looked for in the C program only, not in Python.
set(klex_preload_runtime "")
if(KLEX_SANITIZE OR KLEX_TSAN)
  if(KLEX_TSAN)
    set(runtime_name libtsan.so)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(runtime_name libclang_rt.asan-x86_64.so)
  else()
    set(runtime_name libasan.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime_name}
                  OUTPUT_VARIABLE klex_preload_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(probe_preload $<TARGET_FILE:klex>)
set(python_preload $<TARGET_FILE:klex>)
if(klex_preload_runtime)
  set(python_preload ${klex_preload_runtime}:$<TARGET_FILE:klex>)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")  # Clang links its runtime into the program
    set(probe_preload ${python_preload})
  endif()
endif()

add_test(NAME preload.write_gzip_input
  COMMAND klex_preload_probe --write-gzip ${klex_preload_data} ${klex_preload_gzip})
set_tests_properties(preload.write_gzip_input PROPERTIES FIXTURES_SETUP klex_preload_input)

add_test(NAME preload.zlib_program
  COMMAND ${CMAKE_COMMAND} -E env LD_PRELOAD=${probe_preload}
          $<TARGET_FILE:klex_preload_probe> ${klex_preload_data} ${klex_preload_gzip})
add_test(NAME preload.python_zlib_module
  COMMAND ${CMAKE_COMMAND} -E env LD_PRELOAD=${python_preload} ASAN_OPTIONS=detect_leaks=0
          ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/preload/zlib_module_check.py
          ${klex_preload_data} ${klex_preload_gzip})
set_tests_properties(preload.zlib_program preload.python_zlib_module PROPERTIES
  FIXTURES_REQUIRED klex_preload_input)
