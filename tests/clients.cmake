# Real zlib clients with libklex preloaded: curl fetching gzip- and deflate-encoded bodies from a
# local server, and Python's zlib module round-tripping data on several threads at once.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# A sanitizer-built libklex needs its runtime ahead of everything else in these uninstrumented
# programs; leaks are not looked for in them. ThreadSanitizer cannot be preloaded into them.
set(klex_clients_preload $<TARGET_FILE:klex>)
set(klex_clients_env "")
if(KLEX_SANITIZE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(klex_clients_runtime_name libclang_rt.asan-x86_64.so)
  else()
    set(klex_clients_runtime_name libasan.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${klex_clients_runtime_name}
                  OUTPUT_VARIABLE klex_clients_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(klex_clients_preload ${klex_clients_runtime}:$<TARGET_FILE:klex>)
  set(klex_clients_env ASAN_OPTIONS=detect_leaks=0)
endif()

set(klex_clients_dir ${CMAKE_CURRENT_SOURCE_DIR}/clients)
# curl hangs at start-up with the AddressSanitizer runtime preloaded, libklex or not, so the
# curl test runs in builds without sanitizers only.
if(NOT KLEX_SANITIZE AND NOT KLEX_TSAN)
  add_test(NAME clients.curl_compressed
    COMMAND bash ${klex_clients_dir}/curl_compressed.sh ${Python3_EXECUTABLE} ${klex_clients_preload}
            ${CMAKE_CURRENT_BINARY_DIR}/clients/curl ${KLEX_TEST_CORPUS_DIR}/alice29.txt ${KLEX_TEST_CORPUS_DIR}/fireworks.jpeg)
  set_tests_properties(clients.curl_compressed PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
endif()
if(NOT KLEX_TSAN)
  add_test(NAME clients.python_zlib_threads
    COMMAND ${CMAKE_COMMAND} -E env LD_PRELOAD=${klex_clients_preload} ${klex_clients_env}
            ${Python3_EXECUTABLE} ${klex_clients_dir}/zlib_threads.py
            ${KLEX_TEST_CORPUS_DIR}/alice29.txt ${KLEX_TEST_CORPUS_DIR}/kppkn.gtb ${KLEX_TEST_CORPUS_DIR}/paper-100k.pdf)
  set_tests_properties(clients.python_zlib_threads PROPERTIES TIMEOUT 180)
endif()
