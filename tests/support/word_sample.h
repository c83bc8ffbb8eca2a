// Text-like test data that compresses somewhat and is the same in every run: words picked from
// `words` by a linear congruential generator started at `seed`, cut to exactly `size` bytes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace testing_support {

inline std::string wordSample(size_t size, unsigned seed, std::initializer_list<const char*> words) {
    std::string text;
    unsigned state = seed;
    while (text.size() < size) {
        state = state * 1103515245u + 12345u;
        text += words.begin()[(state >> 16) % words.size()];
    }
    text.resize(size);
    return text;
}

}  // namespace testing_support
