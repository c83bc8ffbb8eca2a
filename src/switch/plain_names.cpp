// zlib's plain names (deflate, inflate, compress, gzopen, ...), for programs that call zlib by its
// usual names and find libklex ahead of the system zlib in symbol lookup (LD_PRELOAD or link
// order). Each one forwards to libklex's z_ function of the same name. Every function the system
// libz.so.1 exports has one here: a name left out would let such a program reach zlib with a
// stream that libklex set up, or a one-shot call pass QUOR frames to zlib.
//
// The system zlib reaches its own public functions through the same symbol lookup (its
// inflateInit2_ calls inflateReset2, deflateInit2_ calls deflateReset, deflateReset calls
// deflateResetKeep, deflateParams calls deflate, compress2 and uncompress2 call the stream
// functions, uncompress calls uncompress2, inflate calls adler32 and crc32), so those calls arrive
// here too, with zlib's own state in the stream. Such calls go straight back to zlib: every call while a call of libklex
// into zlib is in progress on the thread, and every call on a stream that holds zlib's own state,
// which is zlib's whoever calls (zlib's initialisations call the resets on the stream they set up
// also when a program calls the system zlib itself, without libklex in between). The gzip-file
// names need no such care: libklex has its own gzip-file layer and never calls zlib's.
//
// klex.h maps the plain identifiers to their z_ forms, so the functions here get their symbol
// names from asm labels.
#include "switch/system_zlib.h"

#include <dlfcn.h>

#include <cstdarg>
#include <type_traits>

namespace {

using klex::system_zlib::in_call;

// Whether a call goes straight to zlib: a call without a stream, or one that initialises the
// stream (whatever the record holds is left over and is not looked at) ...
bool belongsToZlib() noexcept { return in_call(); }
// ... and a call on a stream.
bool belongsToZlib(z_const z_stream* strm) noexcept {
    return in_call() || klex::system_zlib::holds_zlib_state(strm);
}

}  // namespace

#define KLEX_UNPARENTHESISE(...) __VA_ARGS__

// Declares zlib's plain `name`, with zlib's prototype for it (checked against the z_ function's).
// The pieces are pasted where `name` is still the plain identifier, before klex.h's macros see it.
#define KLEX_DECLARE_PLAIN_NAME(Result, name, params) \
    KLEX_DECLARE_SYMBOL(Result, klex_plain_##name, z_##name, #name, params)
#define KLEX_DECLARE_SYMBOL(Result, function, zFunction, symbol, params)                  \
    extern "C" KLEX_API Result function params __asm__(symbol);                           \
    static_assert(std::is_same_v<decltype(function), decltype(zFunction)>,                \
                  symbol " must have zlib's prototype")

// A stream or one-shot entry point: to zlib when the call belongs to zlib, judged by the stream
// `tested` names (`()` for none), else to z_name.
#define KLEX_PLAIN_NAME(Result, name, tested, params, args)                              \
    KLEX_DECLARE_SYMBOL(Result, klex_plain_##name, z_##name, #name, params);             \
    Result klex_plain_##name params {                                                    \
        if (belongsToZlib tested) return KLEX_ZLIB(name, KLEX_UNPARENTHESISE args);       \
        return z_##name args;                                                            \
    }

// A gzip-file entry point: always to the library's own z_name (parenthesised, so that zlib.h's
// z_gzgetc macro stays out of the way).
#define KLEX_PLAIN_GZIP_NAME(Result, name, params, args)                                 \
    KLEX_DECLARE_SYMBOL(Result, klex_plain_##name, z_##name, #name, params);             \
    Result klex_plain_##name params { return (z_##name) args; }

// ---- compression stream ---------------------------------------------------------------------
KLEX_PLAIN_NAME(int, deflateInit_, (), (z_streamp strm, int level, const char* version, int stream_size),
                (strm, level, version, stream_size))
KLEX_PLAIN_NAME(int, deflateInit2_, (),
                (z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                 const char* version, int stream_size),
                (strm, level, method, windowBits, memLevel, strategy, version, stream_size))
KLEX_PLAIN_NAME(int, deflateReset, (strm), (z_streamp strm), (strm))
KLEX_PLAIN_NAME(int, deflateSetDictionary, (strm), (z_streamp strm, const Bytef* dictionary, uInt dictLength),
                (strm, dictionary, dictLength))
KLEX_PLAIN_NAME(int, deflate, (strm), (z_streamp strm, int flush), (strm, flush))
KLEX_PLAIN_NAME(int, deflateEnd, (strm), (z_streamp strm), (strm))
KLEX_PLAIN_NAME(int, deflateParams, (strm), (z_streamp strm, int level, int strategy), (strm, level, strategy))
KLEX_PLAIN_NAME(uLong, deflateBound, (strm), (z_streamp strm, uLong sourceLen), (strm, sourceLen))

// ---- decompression stream (inflate and inflateEnd are guarded, below) -------------------------
KLEX_PLAIN_NAME(int, inflateInit_, (), (z_streamp strm, const char* version, int stream_size),
                (strm, version, stream_size))
KLEX_PLAIN_NAME(int, inflateInit2_, (), (z_streamp strm, int windowBits, const char* version, int stream_size),
                (strm, windowBits, version, stream_size))
KLEX_PLAIN_NAME(int, inflateReset, (strm), (z_streamp strm), (strm))
KLEX_PLAIN_NAME(int, inflateReset2, (strm), (z_streamp strm, int windowBits), (strm, windowBits))
KLEX_PLAIN_NAME(int, inflateSetDictionary, (strm), (z_streamp strm, const Bytef* dictionary, uInt dictLength),
                (strm, dictionary, dictLength))
KLEX_PLAIN_NAME(int, inflateSync, (strm), (z_streamp strm), (strm))

// ---- operations that QUOR streams refuse ----------------------------------------------------
KLEX_PLAIN_NAME(int, deflateCopy, (source), (z_streamp dest, z_streamp source), (dest, source))
KLEX_PLAIN_NAME(int, deflateTune, (strm),
                (z_streamp strm, int good_length, int max_lazy, int nice_length, int max_chain),
                (strm, good_length, max_lazy, nice_length, max_chain))
KLEX_PLAIN_NAME(int, deflatePending, (strm), (z_streamp strm, unsigned* pending, int* bits), (strm, pending, bits))
KLEX_PLAIN_NAME(int, deflatePrime, (strm), (z_streamp strm, int bits, int value), (strm, bits, value))
KLEX_PLAIN_NAME(int, deflateSetHeader, (strm), (z_streamp strm, gz_headerp head), (strm, head))
KLEX_PLAIN_NAME(int, inflateGetDictionary, (strm), (z_streamp strm, Bytef* dictionary, uInt* dictLength),
                (strm, dictionary, dictLength))
KLEX_PLAIN_NAME(int, inflateCopy, (source), (z_streamp dest, z_streamp source), (dest, source))
KLEX_PLAIN_NAME(int, inflatePrime, (strm), (z_streamp strm, int bits, int value), (strm, bits, value))
KLEX_PLAIN_NAME(int, inflateGetHeader, (strm), (z_streamp strm, gz_headerp head), (strm, head))
KLEX_PLAIN_NAME(int, inflateBackInit_, (),
                (z_streamp strm, int windowBits, unsigned char* window, const char* version, int stream_size),
                (strm, windowBits, window, version, stream_size))
KLEX_PLAIN_NAME(int, inflateBack, (strm), (z_streamp strm, in_func in, void* in_desc, out_func out, void* out_desc),
                (strm, in, in_desc, out, out_desc))
KLEX_PLAIN_NAME(int, inflateBackEnd, (strm), (z_streamp strm), (strm))
KLEX_PLAIN_NAME(int, deflateGetDictionary, (strm), (z_streamp strm, Bytef* dictionary, uInt* dictLength),
                (strm, dictionary, dictLength))
KLEX_PLAIN_NAME(int, deflateResetKeep, (strm), (z_streamp strm), (strm))
KLEX_PLAIN_NAME(int, inflateResetKeep, (strm), (z_streamp strm), (strm))
KLEX_PLAIN_NAME(int, inflateSyncPoint, (strm), (z_streamp strm), (strm))
KLEX_PLAIN_NAME(long, inflateMark, (strm), (z_streamp strm), (strm))
KLEX_PLAIN_NAME(unsigned long, inflateCodesUsed, (strm), (z_streamp strm), (strm))
KLEX_PLAIN_NAME(int, inflateValidate, (strm), (z_streamp strm, int check), (strm, check))
KLEX_PLAIN_NAME(int, inflateUndermine, (strm), (z_streamp strm, int subvert), (strm, subvert))

// ---- one-shot calls -------------------------------------------------------------------------
KLEX_PLAIN_NAME(int, compress, (), (Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen),
                (dest, destLen, source, sourceLen))
KLEX_PLAIN_NAME(int, compress2, (), (Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen, int level),
                (dest, destLen, source, sourceLen, level))
KLEX_PLAIN_NAME(int, uncompress, (), (Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen),
                (dest, destLen, source, sourceLen))
KLEX_PLAIN_NAME(int, uncompress2, (), (Bytef* dest, uLongf* destLen, const Bytef* source, uLong* sourceLen),
                (dest, destLen, source, sourceLen))
KLEX_PLAIN_NAME(uLong, compressBound, (), (uLong sourceLen), (sourceLen))

// ---- version, error texts and checksums: no stream, always zlib's answers ----------------------
KLEX_PLAIN_NAME(const char*, zlibVersion, (), (void), ())
KLEX_PLAIN_NAME(uLong, zlibCompileFlags, (), (void), ())
KLEX_PLAIN_NAME(const char*, zError, (), (int err), (err))
KLEX_PLAIN_NAME(uLong, adler32, (), (uLong adler, const Bytef* buf, uInt len), (adler, buf, len))
KLEX_PLAIN_NAME(uLong, adler32_z, (), (uLong adler, const Bytef* buf, z_size_t len), (adler, buf, len))
KLEX_PLAIN_NAME(uLong, adler32_combine, (), (uLong adler1, uLong adler2, z_off_t len2), (adler1, adler2, len2))
KLEX_PLAIN_NAME(uLong, adler32_combine64, (), (uLong adler1, uLong adler2, z_off64_t len2), (adler1, adler2, len2))
KLEX_PLAIN_NAME(uLong, crc32, (), (uLong crc, const Bytef* buf, uInt len), (crc, buf, len))
KLEX_PLAIN_NAME(uLong, crc32_z, (), (uLong crc, const Bytef* buf, z_size_t len), (crc, buf, len))
KLEX_PLAIN_NAME(uLong, crc32_combine, (), (uLong crc1, uLong crc2, z_off_t len2), (crc1, crc2, len2))
KLEX_PLAIN_NAME(uLong, crc32_combine64, (), (uLong crc1, uLong crc2, z_off64_t len2), (crc1, crc2, len2))
KLEX_PLAIN_NAME(uLong, crc32_combine_gen, (), (z_off_t len2), (len2))
KLEX_PLAIN_NAME(uLong, crc32_combine_gen64, (), (z_off64_t len2), (len2))
KLEX_PLAIN_NAME(uLong, crc32_combine_op, (), (uLong crc1, uLong crc2, uLong op), (crc1, crc2, op))
KLEX_PLAIN_NAME(const z_crc_t*, get_crc_table, (), (void), ())

// ---- gzip files (gzfread and gzfwrite are defined with the gzip-file layer) --------------------
KLEX_PLAIN_GZIP_NAME(gzFile, gzopen, (const char* path, const char* mode), (path, mode))
KLEX_PLAIN_GZIP_NAME(gzFile, gzopen64, (const char* path, const char* mode), (path, mode))
KLEX_PLAIN_GZIP_NAME(gzFile, gzdopen, (int fd, const char* mode), (fd, mode))
KLEX_PLAIN_GZIP_NAME(int, gzbuffer, (gzFile file, unsigned size), (file, size))
KLEX_PLAIN_GZIP_NAME(int, gzsetparams, (gzFile file, int level, int strategy), (file, level, strategy))
KLEX_PLAIN_GZIP_NAME(int, gzread, (gzFile file, voidp buf, unsigned len), (file, buf, len))
KLEX_PLAIN_GZIP_NAME(int, gzwrite, (gzFile file, voidpc buf, unsigned len), (file, buf, len))
KLEX_PLAIN_GZIP_NAME(int, gzvprintf, (gzFile file, const char* format, va_list va), (file, format, va))
KLEX_PLAIN_GZIP_NAME(int, gzputs, (gzFile file, const char* s), (file, s))
KLEX_PLAIN_GZIP_NAME(char*, gzgets, (gzFile file, char* buf, int len), (file, buf, len))
KLEX_PLAIN_GZIP_NAME(int, gzputc, (gzFile file, int c), (file, c))
KLEX_PLAIN_GZIP_NAME(int, gzgetc, (gzFile file), (file))
KLEX_PLAIN_GZIP_NAME(int, gzgetc_, (gzFile file), (file))
KLEX_PLAIN_GZIP_NAME(int, gzungetc, (int c, gzFile file), (c, file))
KLEX_PLAIN_GZIP_NAME(int, gzflush, (gzFile file, int flush), (file, flush))
KLEX_PLAIN_GZIP_NAME(z_off_t, gzseek, (gzFile file, z_off_t offset, int whence), (file, offset, whence))
KLEX_PLAIN_GZIP_NAME(z_off64_t, gzseek64, (gzFile file, z_off64_t offset, int whence), (file, offset, whence))
KLEX_PLAIN_GZIP_NAME(int, gzrewind, (gzFile file), (file))
KLEX_PLAIN_GZIP_NAME(z_off_t, gztell, (gzFile file), (file))
KLEX_PLAIN_GZIP_NAME(z_off64_t, gztell64, (gzFile file), (file))
KLEX_PLAIN_GZIP_NAME(z_off_t, gzoffset, (gzFile file), (file))
KLEX_PLAIN_GZIP_NAME(z_off64_t, gzoffset64, (gzFile file), (file))
KLEX_PLAIN_GZIP_NAME(int, gzeof, (gzFile file), (file))
KLEX_PLAIN_GZIP_NAME(int, gzdirect, (gzFile file), (file))
KLEX_PLAIN_GZIP_NAME(int, gzclose, (gzFile file), (file))
KLEX_PLAIN_GZIP_NAME(int, gzclose_r, (gzFile file), (file))
KLEX_PLAIN_GZIP_NAME(int, gzclose_w, (gzFile file), (file))
KLEX_PLAIN_GZIP_NAME(const char*, gzerror, (gzFile file, int* errnum), (file, errnum))
KLEX_PLAIN_GZIP_NAME(void, gzclearerr, (gzFile file), (file))

KLEX_DECLARE_PLAIN_NAME(int, gzprintf, (gzFile file, const char* format, ...));
int klex_plain_gzprintf(gzFile file, const char* format, ...) {
    va_list va;
    va_start(va, format);
    const int written = z_gzvprintf(file, format, va);
    va_end(va);
    return written;
}

// ---- inflate and inflateEnd, guarded ----------------------------------------------------------
//
// z_inflate and z_inflateEnd hand streams that zlib handles to zlib. The guard of each entry
// point is null between calls and, while an outer call is in progress on the thread, holds the
// next definition of the name after libklex, which a nested call of the entry point reaches
// directly. The guards are per thread: programs inflate in several threads at once.

namespace {

using orig_inflate = int (*)(z_streamp, int);
using orig_inflateEnd = int (*)(z_streamp);

thread_local orig_inflate zlib_inflate = nullptr;
thread_local orig_inflateEnd zlib_inflateEnd = nullptr;

// The next definition of `name` after libklex in symbol lookup order: the system zlib's when
// libklex is preloaded or linked ahead of it. When the lookup finds none, zlib is not in the
// global scope at all (libklex loaded it privately), and the resolved system zlib function is
// that next definition. Looked up once: what follows libklex does not change while it is loaded.
template <class Function>
Function nextDefinition(const char* name, Function resolved) noexcept {
    void* const next = dlsym(RTLD_NEXT, name);
    return next != nullptr ? reinterpret_cast<Function>(next) : resolved;
}

template <class Result, class... Args>
Result guardedCall(Result (*&guard)(Args...), Result (*next)(Args...), Result (*klexFunction)(Args...),
                   Args... args) noexcept {
    if (guard != nullptr) return klex::system_zlib::call(guard, args...);  // nested call
    guard = next;
    const Result result = klexFunction(args...);
    guard = nullptr;
    return result;
}

}  // namespace

KLEX_DECLARE_PLAIN_NAME(int, inflate, (z_streamp strm, int flush));
int klex_plain_inflate(z_streamp strm, int flush) {
    if (belongsToZlib(strm)) return KLEX_ZLIB(inflate, strm, flush);
    static const orig_inflate next = nextDefinition("inflate", klex::system_zlib::functions().inflate);
    return guardedCall(zlib_inflate, next, &z_inflate, strm, flush);
}

KLEX_DECLARE_PLAIN_NAME(int, inflateEnd, (z_streamp strm));
int klex_plain_inflateEnd(z_streamp strm) {
    if (belongsToZlib(strm)) return KLEX_ZLIB(inflateEnd, strm);
    static const orig_inflateEnd next = nextDefinition("inflateEnd", klex::system_zlib::functions().inflateEnd);
    return guardedCall(zlib_inflateEnd, next, &z_inflateEnd, strm);
}
