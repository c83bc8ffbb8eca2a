# worker_pool_test checks libquor's worker pool on its own: it compiles the pool in (with the
# allocation helpers it uses) and drives it with jobs of its own.
target_sources(worker_pool_test PRIVATE ${PROJECT_SOURCE_DIR}/src/quor/worker_pool.cpp
                                        ${PROJECT_SOURCE_DIR}/src/quor/memory.cpp)
target_link_libraries(worker_pool_test PRIVATE PkgConfig::LIBDEFLATE)
