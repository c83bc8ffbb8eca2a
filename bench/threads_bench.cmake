# threads_bench builds the larger input with build_large_input.sh on first run and keeps it here.
if(TARGET threads_bench)
  target_compile_definitions(threads_bench PRIVATE
    THREADS_BENCH_LARGE_INPUT="${CMAKE_BINARY_DIR}/bench/threads_bench_large.bin"
    THREADS_BENCH_BUILD_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/build_large_input.sh")
endif()
