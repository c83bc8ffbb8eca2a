# small_inflate_test checks the small-block deflate decoder on its own: it compiles the decoder in
# and feeds it streams that ISA-L, libdeflate and (through the test support table) the system
# zlib write, and compares its verdicts on hand-made streams with libdeflate's.
target_sources(small_inflate_test PRIVATE ${PROJECT_SOURCE_DIR}/src/quor/small_inflate.cpp)
target_link_libraries(small_inflate_test PRIVATE PkgConfig::ISAL PkgConfig::LIBDEFLATE)
