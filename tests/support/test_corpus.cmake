# The test corpus: files of generated data that stand in for the benchmark corpus (the same
# names, sizes and kinds), written into the build tree by tests/support/make_test_corpus.cpp, so
# that the tests, and the benchmarks when no corpus is beside the source tree, need nothing else.
# Including this sets KLEX_TEST_CORPUS_DIR and defines, once, the target klex_test_corpus that
# writes the files; a target that reads them depends on it.
set(KLEX_TEST_CORPUS_DIR ${PROJECT_BINARY_DIR}/test-corpus)
if(NOT TARGET klex_test_corpus)
  set(klex_test_corpus_files alice29.txt asyoulik.txt fireworks.jpeg geo.protodata html html_x_4 kppkn.gtb
    lcet10.txt paper-100k.pdf plrabn12.txt urls.10K)
  list(TRANSFORM klex_test_corpus_files PREPEND ${KLEX_TEST_CORPUS_DIR}/)
  add_executable(klex_make_test_corpus ${PROJECT_SOURCE_DIR}/tests/support/make_test_corpus.cpp)
  target_link_libraries(klex_make_test_corpus PRIVATE klex_warnings)
  add_custom_command(OUTPUT ${klex_test_corpus_files}
    COMMAND klex_make_test_corpus ${KLEX_TEST_CORPUS_DIR}
    DEPENDS klex_make_test_corpus
    COMMENT "Writing the test corpus into ${KLEX_TEST_CORPUS_DIR}"
    VERBATIM)
  add_custom_target(klex_test_corpus ALL DEPENDS ${klex_test_corpus_files})
endif()
