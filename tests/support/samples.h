// Generated test data, the same in every run. Each kind keeps its own generator and seed, so a
// test that names a kind, a size and a seed gets the very bytes its assertions were written for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using Bytes = std::vector<unsigned char>;

struct Sample {
    std::string name;
    Bytes data;
};

inline Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---- drawn by a linear congruential generator ------------------------------------------------

// The generator behind the word samples: state = state * 1103515245 + 12345, from `seed`.
class SampleLcg {
public:
    explicit SampleLcg(unsigned seed) : state_(seed) {}
    unsigned next() {
        state_ = state_ * 1103515245u + 12345u;
        return state_;
    }

private:
    unsigned state_;
};

// Text-like data that compresses somewhat: words picked from `words` (by bits 16 and up of each
// draw), cut to exactly `size` bytes.
inline std::string wordSample(size_t size, unsigned seed, std::initializer_list<const char*> words) {
    std::string text;
    SampleLcg lcg(seed);
    while (text.size() < size) text += words.begin()[(lcg.next() >> 16) % words.size()];
    text.resize(size);
    return text;
}

// The same, with one draw in 64 (low six bits zero) followed by a byte of its bits 8 and up:
// text with some noise in it.
inline std::string noisyWordSample(size_t size, unsigned seed, std::initializer_list<const char*> words) {
    std::string text;
    SampleLcg lcg(seed);
    while (text.size() < size) {
        const unsigned draw = lcg.next();
        text += words.begin()[(draw >> 16) % words.size()];
        if ((draw & 0x3F) == 0) text.push_back(static_cast<char>(draw >> 8));
    }
    text.resize(size);
    return text;
}

// Letters picked from `letters` one at a time: compressible, with short matches only.
inline Bytes letterSample(size_t size, unsigned seed, std::string_view letters) {
    Bytes out(size);
    SampleLcg lcg(seed);
    for (auto& b : out) b = static_cast<unsigned char>(letters[(lcg.next() >> 16) % letters.size()]);
    return out;
}

// Bytes that do not compress: bits 23 and up of each draw.
inline std::string lcgNoise(size_t size, unsigned seed = 12345) {
    std::string bytes(size, '\0');
    SampleLcg lcg(seed);
    for (char& c : bytes) c = static_cast<char>(lcg.next() >> 23);
    return bytes;
}

// ---- drawn by std::mt19937 -------------------------------------------------------------------

inline Bytes randomBytes(size_t n, std::uint32_t seed = 1) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

// Letters drawn from `alphabet`: compressible, but without long matches.
inline Bytes randomLetters(size_t n, std::string_view alphabet, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>(alphabet[rng() % alphabet.size()]);
    return out;
}

// Random letters from the first `letters` of the alphabet.
inline Bytes smallAlphabet(size_t n, unsigned letters, std::uint32_t seed = 2) {
    return randomLetters(n, std::string_view("abcdefghijklmnopqrstuvwxyz", letters), seed);
}

// ---- written out -----------------------------------------------------------------------------

// One line repeated: long matches everywhere.
inline Bytes repetitiveText(size_t n) {
    static const std::string line = "the quick brown fox jumps over the lazy dog 0123456789\n";
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(line[i % line.size()]);
    return out;
}

// Numbered lines of text, `size` bytes or a little more: compressible, never repeating exactly.
inline Bytes sampleText(size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) text += "line " + std::to_string(i * 7919 % 5003) + " of the sample\n";
    return Bytes(text.begin(), text.end());
}

// Numbered lines that start again every 97 lines, cut to exactly `size` bytes.
inline Bytes repeatingLines(size_t size) {
    Bytes b;
    for (size_t i = 0; b.size() < size; ++i) {
        std::string line = "line " + std::to_string(i % 97) + " of a sample text for frames\n";
        b.insert(b.end(), line.begin(), line.end());
    }
    b.resize(size);
    return b;
}

// Generated inputs of n bytes, one of each kind.
inline std::vector<Sample> generatedSamples(size_t n) {
    return {{"zeros", Bytes(n, 0)},
            {"random", randomBytes(n)},
            {"repetitive", repetitiveText(n)},
            {"alphabet2", smallAlphabet(n, 2)},
            {"alphabet16", smallAlphabet(n, 16)}};
}

}  // namespace testing_support
