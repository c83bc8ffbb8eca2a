# quor_bench builds its larger input with build_large_input.sh on first run and keeps it here.
if(TARGET quor_bench)
  target_compile_definitions(quor_bench PRIVATE
    QUOR_BENCH_LARGE_INPUT="${CMAKE_BINARY_DIR}/bench/quor_bench_large.bin"
    QUOR_BENCH_BUILD_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/build_large_input.sh")
endif()
