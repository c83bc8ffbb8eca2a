# Whole-process benchmark of the klex command against gzip: `cmake --build BUILD --target
# cli_bench` prints the ratios (the input is built once under BUILD/cli-bench).
if(TARGET klex_tool)
  add_custom_target(cli_bench
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli_bench.sh $<TARGET_FILE:klex_tool>
            ${CMAKE_BINARY_DIR}/cli-bench ${klex_bench_corpus}
    DEPENDS klex_tool
    USES_TERMINAL
    VERBATIM)
  if(TARGET klex_test_corpus)
    add_dependencies(cli_bench klex_test_corpus)
  endif()
endif()
