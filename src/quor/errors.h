// Error results: an error travels as the size_t value -code, so that every size below the
// largest code stays a valid result.
#pragma once
#include <quor.h>

namespace quor {

constexpr size_t errorResult(QUOR_ErrorCode code) { return static_cast<size_t>(0) - static_cast<size_t>(code); }
// QUOR_isError() for the library's own calls: inline, where the exported function is a call
// through the PLT (on a small message's path, a dozen of them).
constexpr bool isError(size_t result) { return result > errorResult(QUOR_error_maxCode); }

}  // namespace quor
