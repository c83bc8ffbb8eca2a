// Error classification and descriptions, all from the one list in quor.h.
#include "errors.h"

namespace {

// Recovers the error code carried in a size_t result and finds its text. The name and description
// calls all go through QUOR_getErrorCode to one table, expanded from the list in quor.h and
// indexed by code.
#define QUOR_ERROR_TEXT_ENTRY(name, text) text,
constexpr const char* kErrorTexts[] = {QUOR_ERROR_LIST(QUOR_ERROR_TEXT_ENTRY)};
#undef QUOR_ERROR_TEXT_ENTRY
static_assert(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]) == QUOR_error_maxCode);

}  // namespace

extern "C" {

unsigned QUOR_isError(size_t result) noexcept { return quor::isError(result); }

QUOR_ErrorCode QUOR_getErrorCode(size_t result) noexcept {
    // Unsigned subtraction undoes the wrap: code 5 travels as SIZE_MAX - 4, and 0 minus that is 5.
    return quor::isError(result) ? static_cast<QUOR_ErrorCode>(0 - result) : QUOR_error_none;
}

const char* QUOR_getErrorString(QUOR_ErrorCode code) noexcept {
    auto index = static_cast<unsigned>(code);
    return index < QUOR_error_maxCode ? kErrorTexts[index] : "Unknown error code";
}

size_t QUOR_errorResult(QUOR_ErrorCode code) noexcept {
    const auto index = static_cast<unsigned>(code);
    if (index == QUOR_error_none) return 0;
    // A code outside the list becomes the generic error, because negated as it is it could pass
    // for a size.
    return quor::errorResult(index < QUOR_error_maxCode ? code : QUOR_error_generic);
}

const char* QUOR_getErrorDescription(size_t result) noexcept {
    return QUOR_getErrorString(QUOR_getErrorCode(result));
}

const char* QUOR_getErrorName(size_t result) noexcept { return QUOR_getErrorDescription(result); }

}  // extern "C"
