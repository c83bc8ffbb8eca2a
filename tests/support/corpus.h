// The test corpus (generated into the build tree by make_test_corpus.cpp), each file read once,
// and the inputs the round-trip tests run over.
#pragma once

#include <gtest/gtest.h>

#include "support/samples.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testing_support {

inline Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file of the test corpus, sorted by name.
inline const std::vector<Sample>& corpus() {
    static const std::vector<Sample> files = [] {
        std::vector<Sample> found;
        for (const auto& entry : std::filesystem::directory_iterator(KLEX_CORPUS_DIR))
            if (entry.is_regular_file() && entry.path().filename() != "README.md")
                found.push_back({entry.path().filename().string(), readFile(entry.path())});
        std::sort(found.begin(), found.end(), [](const Sample& a, const Sample& b) { return a.name < b.name; });
        return found;
    }();
    return files;
}

// The test corpus file `name` (at most `limit` bytes of it); a test failure when it is missing
// or empty.
inline Bytes corpusFile(const std::string& name, size_t limit = SIZE_MAX) {
    for (const Sample& s : corpus()) {
        if (s.name != name) continue;
        if (s.data.empty()) ADD_FAILURE() << "corpus file " << name << " is empty";
        return Bytes(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(std::min(limit, s.data.size())));
    }
    ADD_FAILURE() << "corpus file " << name << " missing from " << KLEX_CORPUS_DIR;
    return {};
}

// The first n bytes of a corpus file, repeated when the file is shorter.
inline Bytes corpusSlice(size_t n, const std::string& name = "alice29.txt") {
    const Bytes file = corpusFile(name);
    Bytes out(n);
    for (size_t i = 0; i < n && !file.empty(); ++i) out[i] = file[i % file.size()];
    return out;
}

// The round-trip inputs: every corpus file and 300000 bytes of each generated kind.
inline std::vector<const Sample*> roundTripInputs() {
    static const std::vector<Sample> generated = generatedSamples(300000);
    std::vector<const Sample*> inputs;
    for (const Sample& s : corpus()) inputs.push_back(&s);
    for (const Sample& s : generated) inputs.push_back(&s);
    return inputs;
}

}  // namespace testing_support
