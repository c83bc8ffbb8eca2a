// Tests that compare with the system zlib call it through this table, resolved from libz.so.1
// itself: the test programs link libklex, which exports zlib's plain names too.
#pragma once

#include <dlfcn.h>
#include <klex.h>

#include <cstdio>
#include <cstdlib>

namespace testing_support {

class SystemZlib {
public:
    static void* symbol(const char* name) {
        static void* handle = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
        void* fn = handle ? dlsym(handle, name) : nullptr;
        if (fn == nullptr) {
            std::fprintf(stderr, "system zlib lacks %s\n", name);
            std::abort();
        }
        return fn;
    }
};

}  // namespace testing_support

// SYSTEM_ZLIB(deflate) is the system zlib's deflate, with the type of klex.h's z_deflate.
#define SYSTEM_ZLIB(name) reinterpret_cast<decltype(&::name)>(::testing_support::SystemZlib::symbol(#name))
