# gzip output and input of the klex command against pigz and gzip: `cmake --build BUILD --target
# gzip_cli_bench` prints the ratios (the input, build_large_input.sh's, is made once in BUILD).
if(TARGET klex_tool)
  add_custom_target(gzip_cli_bench
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/gzip_cli_bench.sh $<TARGET_FILE:klex_tool>
            ${CMAKE_BINARY_DIR}/gzip-bench-input
    DEPENDS klex_tool
    USES_TERMINAL
    VERBATIM)
endif()
