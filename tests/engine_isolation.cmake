# engine_isolation_test plays a program that uses libdeflate itself: it links the system's
# libdeflate.so beside libquor.
target_link_libraries(engine_isolation_test PRIVATE PkgConfig::LIBDEFLATE)
