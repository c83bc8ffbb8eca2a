// Reading the test corpus (generated into the build tree by make_test_corpus.cpp), and the QUOR
// frame test on compressed bytes, for the test programs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_support {

// The test corpus file `name` (at most `limit` bytes of it); a test failure when it cannot be read.
inline std::vector<unsigned char> corpusFile(const std::string& name, size_t limit = SIZE_MAX) {
    std::ifstream file(std::string(KLEX_CORPUS_DIR) + "/" + name, std::ios::binary);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (data.empty()) ADD_FAILURE() << "cannot read corpus file " << name;
    if (data.size() > limit) data.resize(limit);
    return data;
}

// True when the bytes begin with the QUOR frame magic 28 B5 2F FD.
inline bool startsWithQuorMagic(const std::vector<unsigned char>& data) {
    return data.size() >= 4 && data[0] == 0x28 && data[1] == 0xB5 && data[2] == 0x2F && data[3] == 0xFD;
}

}  // namespace testing_support
