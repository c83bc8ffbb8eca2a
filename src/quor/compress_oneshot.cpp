// One-shot compression: a compression stream whose input stays in place (compress_stream.h)
// codes the blocks straight from src into dst (each block's history is the source right before
// it), with no intermediate buffer, so that one-shot frames follow the stream's frame rules.
#include "compress_stream.h"
#include "errors.h"
#include "memory.h"
#include "oneshot_cache.h"
#include "parallel_encoder.h"

namespace {

using namespace quor;

// The thread's stream for QUOR_compress() without workers on small messages (oneshot_cache.h).
// It holds one engine state per engine at most (LZMA2's, the large one, goes after each call)
// and is freed when the thread ends. `busy` keeps a nested call off the one in use.
struct CachedStream {
    QUOR_CStream* zcs = nullptr;
    bool busy = false;
    ~CachedStream() { QUOR_freeCStream(zcs); }
};
thread_local CachedStream t_stream;

// Whether a call keeps its input in place: without workers, and with workers where they code
// the blocks (content of more than one block at their levels). Other content with workers goes
// through the stream's block buffer, for the frame quor.h promises, that of a stream with workers
// given the whole input at once: unlike in place, a single-block frame coded aside then fits a
// destination of exactly its size, and a stored frame of several blocks ends with an end mark.
bool keepsInputInPlace(const QUOR_parameters& params, size_t srcSize, unsigned nbWorkers) {
    return nbWorkers == 0 || (codedInParallel(params) && srcSize > (size_t{1} << params.blockLog));
}

// The frame of src with its size pledged, given at once, written into dst.
size_t compressWith(QUOR_CStream* zcs, void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                    int compressionLevel, unsigned nbWorkers) {
    const QUOR_parameters params = QUOR_getParams(compressionLevel, srcSize, 0);
    keepInputInPlace(zcs, keepsInputInPlace(params, srcSize, nbWorkers));
    size_t r = QUOR_initCStream_advanced(zcs, nullptr, 0, params, srcSize);
    if (isError(r)) return r;
    QUOR_outBuffer output{dst, dstCapacity, 0};
    QUOR_inBuffer input{src, srcSize, 0};
    r = QUOR_compressStream(zcs, &output, &input);
    if (isError(r)) return r;
    if (input.pos < input.size) return errorResult(QUOR_error_dst_too_small);
    r = QUOR_endStream(zcs, &output);
    if (isError(r)) return r;
    return r == 0 ? output.pos : errorResult(QUOR_error_dst_too_small);
}

size_t compressCached(CachedStream& cache, void* dst, size_t dstCapacity, const void* src, size_t srcSize,
                      int compressionLevel) {
    if (cache.zcs == nullptr) cache.zcs = QUOR_createCStream();
    if (cache.zcs == nullptr) return errorResult(QUOR_error_memory_allocation);
    cache.busy = true;
    const size_t result = compressWith(cache.zcs, dst, dstCapacity, src, srcSize, compressionLevel, 0);
    // After a failure nothing is kept: the next call starts from a fresh stream.
    if (isError(result)) {
        QUOR_freeCStream(cache.zcs);
        cache.zcs = nullptr;
    } else {
        releaseLargeEngineState(cache.zcs);
    }
    cache.busy = false;
    return result;
}

}  // namespace

extern "C" {

size_t QUOR_compress(void* dst, size_t dstCapacity, const void* src, size_t srcSize, int compressionLevel) noexcept {
    return QUOR_compress_advanced(dst, dstCapacity, src, srcSize, compressionLevel, 0, QUOR_customMem{});
}

size_t QUOR_compress_advanced(void* dst, size_t dstCapacity, const void* src, size_t srcSize, int compressionLevel,
                              unsigned nbWorkers, QUOR_customMem customMem) noexcept {
    if ((dst == nullptr && dstCapacity > 0) || (src == nullptr && srcSize > 0) || !isValidCustomMem(customMem) ||
        nbWorkers > QUOR_WORKERS_MAX) {
        return errorResult(QUOR_error_parameter_invalid);
    }
    if (nbWorkers == 0 && usesThreadCache(customMem, srcSize)) {
        CachedStream& cache = t_stream;
        if (!cache.busy) return compressCached(cache, dst, dstCapacity, src, srcSize, compressionLevel);
    }
    QUOR_CStream* zcs = QUOR_createCStream_advanced(customMem);
    if (zcs == nullptr) return errorResult(QUOR_error_memory_allocation);
    QUOR_setNbWorkers(zcs, nbWorkers);
    const size_t result = compressWith(zcs, dst, dstCapacity, src, srcSize, compressionLevel, nbWorkers);
    QUOR_freeCStream(zcs);
    return result;
}

}  // extern "C"
