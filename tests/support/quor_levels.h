// Which compression levels the libquor tests run at: every level, or one per engine, and fewer
// (on shorter inputs) where valgrind or a sanitizer makes every instruction cost many times more.
#pragma once

#include <quor.h>

#include "support/samples.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace testing_support {

// True under valgrind and the sanitizers, where every instruction costs many times more.
inline bool underSlowChecker() {
#if defined(KLEX_SANITIZED)
    return true;
#elif defined(RUNNING_ON_VALGRIND)
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

inline bool isLzma2Level(int level) {
    return QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0).method == QUOR_METHOD_LZMA2;
}

// The LZMA2 levels cost their time in liblzma's match finders, and every preset runs the same
// framing code: under a slow checker, tests sample them (the first, the first of liblzma's
// normal mode, the strongest) and give them the first 32 KiB of each input.
inline bool sampledOut(int level) {
    return underSlowChecker() && isLzma2Level(level) && level != 10 && level != 14 && level != QUOR_maxCLevel();
}
inline Bytes inputAt(const Bytes& data, int level) {
    const std::size_t cut = std::size_t(32) << 10;
    if (!underSlowChecker() || !isLzma2Level(level) || data.size() <= cut) return data;
    return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
}

// Every level the library offers, so that new levels are covered as they appear (sampled at the
// LZMA2 levels under a slow checker).
inline std::vector<int> allLevels() {
    std::vector<int> levels;
    for (int level = QUOR_minCLevel(); level <= QUOR_maxCLevel(); ++level)
        if (!sampledOut(level)) levels.push_back(level);
    return levels;
}

// One level per engine and the ends of the range (under a slow checker, the first LZMA2 level
// stands for the strongest: the same code, a far cheaper match finder).
inline std::vector<int> representativeLevels() {
    const int strongest = underSlowChecker() ? 10 : QUOR_maxCLevel();
    std::vector<int> levels = {QUOR_minCLevel(), 0, 1, 2, QUOR_defaultCLevel(), 9, strongest};
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    return levels;
}

}  // namespace testing_support
