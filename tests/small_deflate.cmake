# small_deflate_test checks the small-block deflate coder on its own: it compiles the coder in
# and decodes its output with each of the three deflate decoders (ISA-L, libdeflate and, through
# the test support table, the system zlib).
target_sources(small_deflate_test PRIVATE ${PROJECT_SOURCE_DIR}/src/quor/small_deflate.cpp)
target_link_libraries(small_deflate_test PRIVATE PkgConfig::ISAL PkgConfig::LIBDEFLATE)
