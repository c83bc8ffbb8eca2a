# Tests of the klex command, run as a process on real files: each TestCase class of
# tests/cli/test_cli.py is one CTest entry.
find_package(Python3 COMPONENTS Interpreter)
if(TARGET klex_tool AND Python3_Interpreter_FOUND)
  set(cli_test_script ${CMAKE_CURRENT_SOURCE_DIR}/cli/test_cli.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${cli_test_script})
  file(STRINGS ${cli_test_script} cli_test_classes REGEX "^class [A-Za-z]+\\((Workspace|unittest\\.TestCase)\\):")
  list(FILTER cli_test_classes EXCLUDE REGEX "^class Workspace")
  foreach(line IN LISTS cli_test_classes)
    string(REGEX REPLACE "^class ([A-Za-z]+).*" "\\1" group "${line}")
    add_test(NAME cli.${group} COMMAND Python3::Interpreter ${cli_test_script} -v ${group})
    set_tests_properties(cli.${group} PROPERTIES TIMEOUT 300 ENVIRONMENT
      "KLEX=$<TARGET_FILE:klex_tool>;KLEX_BINARY_DIR=${PROJECT_BINARY_DIR};KLEX_CORPUS_DIR=${KLEX_TEST_CORPUS_DIR};KLEX_SANITIZED=$<BOOL:${KLEX_SANITIZE}>")
  endforeach()
  # A class that gives the tool -T or --threads gets the label `threads` (scripts/tsan.sh). The
  # script is read as lines, with the characters CMake lists treat specially made harmless.
  file(READ ${cli_test_script} cli_text)
  string(REGEX REPLACE "[][;\\]" "_" cli_text "${cli_text}")
  string(REPLACE "\n" ";" cli_lines "${cli_text}")
  set(group "")
  foreach(line IN LISTS cli_lines)
    if(line MATCHES "^class ([A-Za-z]+)\\(")
      set(group ${CMAKE_MATCH_1})
    elseif(TEST cli.${group} AND line MATCHES "\"(-T|--threads)")
      set_property(TEST cli.${group} APPEND PROPERTY LABELS threads)
    endif()
  endforeach()
endif()
