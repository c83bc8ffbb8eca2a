# The installed tree: the tool runs from any prefix, and pkg-config files and the CMake package
# build and link C programs that run, all without LD_LIBRARY_PATH. Sanitizer builds are left
# out: their libraries need the sanitizer runtime in the consuming program too.
if(NOT KLEX_SANITIZE AND NOT KLEX_TSAN AND NOT KLEX_FUZZ)
  add_test(NAME install.consumers
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/check_install.sh ${PROJECT_BINARY_DIR}
            ${CMAKE_CURRENT_SOURCE_DIR}/install)
endif()
