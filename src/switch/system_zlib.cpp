#include "switch/system_zlib.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace klex::system_zlib {
namespace {

thread_local int t_depth = 0;

Functions resolve() noexcept {
    // RTLD_LOCAL: the lookups below search libz.so.1 and its own dependencies only, so they find
    // zlib's definitions even when libklex is ahead of zlib in the global scope.
    void* handle = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "libklex: cannot load the system zlib: %s\n", dlerror());
        std::abort();
    }
    Functions table{};
#define KLEX_RESOLVE_POINTER(name) \
    table.name = reinterpret_cast<decltype(table.name)>(dlsym(handle, #name));
    KLEX_SYSTEM_ZLIB_FUNCTIONS(KLEX_RESOLVE_POINTER)
#undef KLEX_RESOLVE_POINTER
    return table;  // the handle stays open for the life of the process
}

}  // namespace

const Functions& functions() noexcept {
    static const Functions table = resolve();
    return table;
}

bool in_call() noexcept { return t_depth > 0; }

CallScope::CallScope() noexcept { ++t_depth; }
CallScope::~CallScope() { --t_depth; }

}  // namespace klex::system_zlib
