// Tests that compare with the system zlib call it through this table.
//
// The test programs link libklex, which exports zlib's plain names too, and zlib calls its own
// public functions through the symbol scope (compress2 calls deflateInit2_, deflate, ...). So
// the system zlib is loaded into a link-map namespace of its own, where those inner calls stay
// inside zlib; plain dlopen is the fallback where that is not possible.
#pragma once

#include <dlfcn.h>
#include <klex.h>

#include <cstdio>
#include <cstdlib>

namespace testing_support {

class SystemZlib {
public:
    static void* symbol(const char* name) {
        static void* handle = open();
        void* fn = handle ? dlsym(handle, name) : nullptr;
        if (fn == nullptr) {
            std::fprintf(stderr, "system zlib lacks %s\n", name);
            std::abort();
        }
        return fn;
    }

private:
    static void* open() {
        void* handle = dlmopen(LM_ID_NEWLM, "libz.so.1", RTLD_NOW | RTLD_LOCAL);
        return handle != nullptr ? handle : dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    }
};

}  // namespace testing_support

// SYSTEM_ZLIB(deflate) is the system zlib's deflate, with the type of klex.h's z_deflate.
#define SYSTEM_ZLIB(name) reinterpret_cast<decltype(&::name)>(::testing_support::SystemZlib::symbol(#name))
