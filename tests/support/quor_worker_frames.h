// Frames written with workers, for the tests of libquor's workers (compression and
// decompression): log-like input, a stream set-up and its frame, the blocks of a frame read
// from their headers, and a header rewritten with another block-size byte.
#pragma once

#include "support/quor_frame_bytes.h"
#include "support/quor_stream_drivers.h"
#include "support/samples.h"
#include "quor/errors.h"

#include <gtest/gtest.h>
#include <quor.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace testing_support {

// Log-like text with a stretch of noise in the middle, so that some blocks are stored raw.
inline Bytes mixed_input(std::size_t n, unsigned seed = 7,
                         std::initializer_list<const char*> words = {
                             "GET ", "POST ", "/api/v1/", "users ", "orders ", "status=200 ", "status=500 ", "time=",
                             "12ms\n", "7ms\n", "worker-3 ", "worker-11 ", "2026-12-21T10:", "00:01 ", "43:17 "}) {
    const std::string text = testing_support::wordSample(n, seed, words);
    Bytes out(text.begin(), text.end());
    const std::size_t noise = std::min<std::size_t>(n / 5, 300000);
    const Bytes random = randomBytes(noise, seed);
    std::copy(random.begin(), random.end(), out.begin() + static_cast<std::ptrdiff_t>(n / 3));
    return out;
}

inline std::size_t block_size(int level) {
    return std::size_t(1) << QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0).blockLog;
}

struct StreamSetup {
    int level = 1;
    unsigned workers = 0;
    Windows windows{};
    FlushPlan flushes{};
    const Bytes* dict = nullptr;
    unsigned long long pledged = QUOR_CONTENTSIZE_UNKNOWN;
};

inline Encoded compress_with(const Bytes& data, const StreamSetup& s, QUOR_customMem mem = {}) {
    QUOR_CStream* zcs = QUOR_createCStream_advanced(mem);
    if (zcs == nullptr) return {quor::errorResult(QUOR_error_memory_allocation), {}};
    Encoded enc;
    std::size_t r = QUOR_setNbWorkers(zcs, s.workers);
    if (!QUOR_isError(r)) {
        QUOR_parameters p = QUOR_getParams(s.level, s.pledged, s.dict ? s.dict->size() : 0);
        r = QUOR_initCStream_advanced(zcs, s.dict ? s.dict->data() : nullptr, s.dict ? s.dict->size() : 0, p,
                                      s.pledged);
    }
    if (QUOR_isError(r))
        enc.error = r;
    else
        enc = streamFrame(zcs, data, s.windows, s.flushes);
    QUOR_freeCStream(zcs);
    return enc;
}

struct ScannedBlock {
    std::size_t contentOffset;
    std::size_t decoded;
    bool compressed;
    bool fresh;
};

// The blocks of a frame of several blocks, read from their headers.
inline std::vector<ScannedBlock> scan_blocks(const Bytes& frame, bool* marks_fresh_starts) {
    std::vector<ScannedBlock> blocks;
    std::size_t pos = 4;
    const unsigned descriptor = frame[pos++];
    EXPECT_EQ(descriptor & 0x04, 0u) << "a single-block frame";
    const unsigned method = descriptor & 3;
    *marks_fresh_starts = (frame[pos++] & 0x10) != 0;
    if (method == QUOR_METHOD_LZMA2) ++pos;
    if (descriptor & 0x08)
        while (frame[pos++] & 0x80) {
        }
    if (descriptor & 0x10) pos += 4;
    ++pos;  // header checksum
    std::size_t offset = 0;
    for (;;) {
        const unsigned field = frame[pos] | frame[pos + 1] << 8 | frame[pos + 2] << 16;
        pos += 3;
        ScannedBlock b{offset, field >> 3, ((field >> 1) & 3) == 1, false};
        if (b.compressed) {
            const unsigned decoded = frame[pos] | frame[pos + 1] << 8 | frame[pos + 2] << 16;
            pos += 3;
            b.decoded = decoded & 0x1FFFFF;
            b.fresh = (decoded >> 22) & 1;
        }
        pos += field >> 3;
        offset += b.decoded;
        blocks.push_back(b);
        if (field & 1) break;
    }
    return blocks;
}

// Sets the block-size byte (right after the descriptor) and looks for a header checksum (the
// header's last byte) that the decoder accepts with it; false when none does.
inline bool rewrite_block_size_byte(Bytes& frame, unsigned char value, std::size_t header_size) {
    frame[5] = value;
    for (int c = 0; c < 256; ++c) {
        frame[header_size - 1] = static_cast<unsigned char>(c);
        if (QUOR_getFrameContentSize(frame.data(), frame.size()) != QUOR_CONTENTSIZE_ERROR) return true;
    }
    return false;
}

}  // namespace testing_support
