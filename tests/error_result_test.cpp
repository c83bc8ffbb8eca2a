// QUOR_errorResult: the results a caller makes for an error code are the ones libquor returns,
// and read back as the same code.
#include <quor.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

TEST(ErrorResult, EveryCodeReadsBackAsItself) {
#define QUOR_TEST_CODE(name, text) QUOR_error_##name,
    const QUOR_ErrorCode codes[] = {QUOR_ERROR_LIST(QUOR_TEST_CODE)};
#undef QUOR_TEST_CODE
    std::vector<std::size_t> seen;
    for (QUOR_ErrorCode code : codes) {
        SCOPED_TRACE(QUOR_getErrorString(code));
        const std::size_t result = QUOR_errorResult(code);
        if (code == QUOR_error_none) {
            EXPECT_EQ(result, 0u);
            EXPECT_FALSE(QUOR_isError(result));
            continue;
        }
        EXPECT_TRUE(QUOR_isError(result));
        EXPECT_EQ(QUOR_getErrorCode(result), code);
        EXPECT_STREQ(QUOR_getErrorDescription(result), QUOR_getErrorString(code));
        for (std::size_t other : seen) EXPECT_NE(result, other);
        seen.push_back(result);
    }
}

TEST(ErrorResult, CodesOutOfTheListAreGeneric) {
    const std::size_t generic = QUOR_errorResult(QUOR_error_generic);
    for (int value : {static_cast<int>(QUOR_error_maxCode), 1000, -1}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(QUOR_errorResult(static_cast<QUOR_ErrorCode>(value)), generic);
    }
}

// A made result is the very value libquor returns for the same failure.
TEST(ErrorResult, MadeResultsEqualTheLibrarysOwn) {
    const char text[] = "some text that needs more than four bytes to compress";
    unsigned char tiny[4];
    EXPECT_EQ(QUOR_compress(tiny, sizeof tiny, text, sizeof text, 1), QUOR_errorResult(QUOR_error_dst_too_small));
    EXPECT_EQ(QUOR_decompress(tiny, sizeof tiny, text, sizeof text), QUOR_errorResult(QUOR_error_not_a_frame));
    EXPECT_EQ(QUOR_getFrameInfo(nullptr, 1, nullptr), QUOR_errorResult(QUOR_error_parameter_invalid));
}

}  // namespace
