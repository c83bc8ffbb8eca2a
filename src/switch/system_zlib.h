// The one place that talks to the system zlib.
//
// libklex exports zlib's own names, so a call by name could come back to libklex instead of
// reaching zlib. Every call into the system zlib therefore goes through a table of function
// pointers resolved once, thread-safely, from libz.so.1 itself (not through the global symbol
// scope), and through KLEX_ZLIB(), which also marks the calling thread as being inside zlib:
// zlib calls its own public functions through the symbol scope, and while such a call is in
// progress the plain-name entry points forward straight back to zlib.
#pragma once

#include <klex.h>

#include <type_traits>
#include <utility>

namespace klex::system_zlib {

// zlib's functions that libklex forwards to (the gzip-file functions are libklex's own).
#define KLEX_SYSTEM_ZLIB_FUNCTIONS(X)                                                           \
    X(zlibVersion) X(zlibCompileFlags) X(zError)                                                \
    X(deflateInit_) X(deflateInit2_) X(deflate) X(deflateEnd) X(deflateReset)                   \
    X(deflateResetKeep) X(deflateSetDictionary) X(deflateGetDictionary) X(deflateParams)        \
    X(deflateBound) X(deflateCopy) X(deflateTune) X(deflatePending) X(deflatePrime)             \
    X(deflateSetHeader)                                                                         \
    X(inflateInit_) X(inflateInit2_) X(inflate) X(inflateEnd) X(inflateReset) X(inflateReset2)  \
    X(inflateResetKeep) X(inflateSetDictionary) X(inflateGetDictionary) X(inflateSync)          \
    X(inflateSyncPoint) X(inflateCopy) X(inflateMark) X(inflatePrime) X(inflateGetHeader)       \
    X(inflateUndermine) X(inflateValidate) X(inflateCodesUsed)                                  \
    X(inflateBackInit_) X(inflateBack) X(inflateBackEnd)                                        \
    X(compress) X(compress2) X(compressBound) X(uncompress) X(uncompress2)                      \
    X(adler32) X(adler32_z) X(adler32_combine) X(adler32_combine64)                             \
    X(crc32) X(crc32_z) X(crc32_combine) X(crc32_combine64) X(crc32_combine_gen)                \
    X(crc32_combine_gen64) X(crc32_combine_op) X(get_crc_table)

struct Functions {
#define KLEX_DECLARE_POINTER(name) decltype(&::name) name;
    KLEX_SYSTEM_ZLIB_FUNCTIONS(KLEX_DECLARE_POINTER)
#undef KLEX_DECLARE_POINTER
};

// The table, resolved on first use. A function that the installed zlib lacks stays null.
const Functions& functions() noexcept;

// True while a call made through KLEX_ZLIB() is in progress on this thread.
bool in_call() noexcept;

class CallScope {
public:
    CallScope() noexcept;
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

template <class R, class... Params, class... Args>
R call(R (*fn)(Params...), Args&&... args) noexcept {
    if (fn == nullptr) {
        if constexpr (std::is_pointer_v<R>) return nullptr;
        else return R(Z_STREAM_ERROR);
    }
    CallScope scope;
    return fn(std::forward<Args>(args)...);
}

// True when strm->state holds zlib's own state: zlib's deflate and inflate states begin with a
// pointer back to their stream (zlib checks the same), which no libklex context does.
inline bool holds_zlib_state(z_const z_stream* strm) noexcept {
    return strm != nullptr && strm->state != nullptr &&
           *reinterpret_cast<z_stream* const*>(strm->state) == strm;
}

}  // namespace klex::system_zlib

// Calls the system zlib's function `name` (zlib's plain name, e.g. KLEX_ZLIB(deflate, strm, f)).
#define KLEX_ZLIB(name, ...) \
    ::klex::system_zlib::call(::klex::system_zlib::functions().name __VA_OPT__(, ) __VA_ARGS__)
