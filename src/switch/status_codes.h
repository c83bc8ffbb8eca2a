// zlib's answer for a libquor failure on a QUOR-side stream or one-shot call: the code zlib gives
// in the same situation, and libquor's description of the cause for msg.
#pragma once

#include <klex.h>
#include <quor.h>

#include <cstddef>

// Compression: no memory is Z_MEM_ERROR, no room Z_BUF_ERROR; anything else (a pledged size
// not kept, an engine failure, a call out of turn) is the caller's or ours, Z_STREAM_ERROR.
inline int KLEX_compressionStatus(std::size_t quorResult) noexcept {
    switch (QUOR_getErrorCode(quorResult)) {
    case QUOR_error_memory_allocation: return Z_MEM_ERROR;
    case QUOR_error_dst_too_small: return Z_BUF_ERROR;
    default: return Z_STREAM_ERROR;
    }
}

// Decompression: the input decides almost every failure, so it is Z_DATA_ERROR (damage, a bad
// checksum, a wrong dictionary, a frame asking for more memory than the limit allows), as zlib
// answers for data it cannot decode. A missing dictionary is Z_NEED_DICT, no memory Z_MEM_ERROR,
// and a call out of turn or a kept output window moved Z_STREAM_ERROR.
inline int KLEX_decompressionStatus(std::size_t quorResult) noexcept {
    switch (QUOR_getErrorCode(quorResult)) {
    case QUOR_error_memory_allocation: return Z_MEM_ERROR;
    case QUOR_error_dictionary_missing: return Z_NEED_DICT;
    case QUOR_error_dst_too_small: return Z_BUF_ERROR;
    case QUOR_error_parameter_invalid:
    case QUOR_error_stage_wrong:
    case QUOR_error_output_moved: return Z_STREAM_ERROR;
    default: return Z_DATA_ERROR;
    }
}

// A libquor result that reports `code`, for failures the switch layer finds itself.
inline std::size_t KLEX_quorFailure(QUOR_ErrorCode code) noexcept { return QUOR_errorResult(code); }

// The text that names a libquor failure: a fixed string of libquor's, which nothing frees.
inline char* KLEX_messageFor(std::size_t quorResult) noexcept {
    return const_cast<char*>(QUOR_getErrorDescription(quorResult));
}
