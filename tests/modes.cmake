# The settings a preloaded program takes from the environment: KLEX_COMPRESSION chooses which
# compression requests write QUOR frames, KLEX_DECOMPRESSION=zlib forces zlib decoding. libklex
# reads them as it is loaded, so each case is a process of its own.
add_executable(klex_compression_mode_probe ${CMAKE_CURRENT_SOURCE_DIR}/modes/compression_mode_probe.c)
target_link_libraries(klex_compression_mode_probe PRIVATE klex klex_warnings klex_sanitizers)

foreach(mode quor zlib-streams zlib)
  add_test(NAME modes.compression_${mode}
    COMMAND ${CMAKE_COMMAND} -E env KLEX_COMPRESSION=${mode} $<TARGET_FILE:klex_compression_mode_probe> ${mode})
endforeach()
add_test(NAME modes.default_is_quor COMMAND $<TARGET_FILE:klex_compression_mode_probe> quor)
add_test(NAME modes.unknown_value_changes_nothing
  COMMAND ${CMAKE_COMMAND} -E env KLEX_COMPRESSION=lz4 $<TARGET_FILE:klex_compression_mode_probe> quor)
add_test(NAME modes.decompression_zlib
  COMMAND ${CMAKE_COMMAND} -E env KLEX_DECOMPRESSION=zlib $<TARGET_FILE:klex_compression_mode_probe> quor)
