// zlib, gzip and raw deflate streams through libklex's inflate give what the system zlib gives,
// call by call (answers, cursors, totals, adler, data_type, msg, bytes), in windows and with
// flush values chosen at random: whole, cut at every kind of boundary, and damaged. The fuzz
// target inflate_differential_fuzz runs the same comparison on arbitrary streams.
#include <gtest/gtest.h>
#include <klex.h>

#include "support/corpus.h"
#include "support/inflate_differential.h"
#include "support/system_zlib.h"

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes zlibCompressed(const Bytes& data, int windowBits, int level, int strategy = Z_DEFAULT_STRATEGY) {
    static const auto init = SYSTEM_ZLIB(deflateInit2_);
    static const auto deflateCall = SYSTEM_ZLIB(deflate);
    static const auto end = SYSTEM_ZLIB(deflateEnd);
    z_stream strm{};
    EXPECT_EQ(init(&strm, level, Z_DEFLATED, windowBits, 8, strategy, ZLIB_VERSION, int(sizeof strm)), Z_OK);
    Bytes out(data.size() + data.size() / 100 + 1024);
    strm.next_in = const_cast<Bytef*>(data.data());
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    // Two pieces with a sync flush between them, so that streams hold a flush point too.
    strm.avail_in = static_cast<uInt>(data.size() / 2);
    EXPECT_EQ(deflateCall(&strm, Z_SYNC_FLUSH), Z_OK);
    strm.avail_in = static_cast<uInt>(data.size() - data.size() / 2);
    EXPECT_EQ(deflateCall(&strm, Z_FINISH), Z_STREAM_END);
    out.resize(strm.total_out);
    end(&strm);
    return out;
}

struct StreamCase {
    const char* name;
    int windowBits;  // written with
    int level;
    int strategy;
};

const StreamCase kStreams[] = {
    {"zlib", 15, 6, Z_DEFAULT_STRATEGY}, {"zlib_small_window", 9, 6, Z_DEFAULT_STRATEGY},
    {"gzip", 31, 9, Z_DEFAULT_STRATEGY}, {"raw", -15, 1, Z_DEFAULT_STRATEGY},
    {"stored", 15, 0, Z_DEFAULT_STRATEGY}, {"fixed_codes", 31, 6, Z_FIXED},
    {"huffman_only", -15, 6, Z_HUFFMAN_ONLY},
};

// The windowBits a reader opens the stream with: its own, and the automatic ones that read it.
std::vector<int> readersOf(int written) {
    if (written < 0) return {written, -15};
    if (written > 15) return {written, 47, 31};
    return {written, 15, 0, 47, 8 < written ? written - 1 : 15};  // a smaller window than written: zlib refuses
}

TEST(InflateDifferential, WholeCutAndDamagedStreamsAnswerAsZlibCallByCall) {
    const Bytes content = testing_support::corpusFile("alice29.txt", 40000);
    int compared = 0;
    for (const StreamCase& c : kStreams) {
        const Bytes whole = zlibCompressed(content, c.windowBits, c.level, c.strategy);
        std::vector<Bytes> inputs = {whole};
        for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{5}, whole.size() / 2, whole.size() - 4,
                                whole.size() - 1})
            inputs.emplace_back(whole.begin(), whole.begin() + static_cast<long>(cut));
        for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{3}, whole.size() / 3, whole.size() - 2}) {
            Bytes damaged = whole;
            damaged[at] ^= 0x24;
            inputs.push_back(damaged);
        }
        Bytes twoMembers = whole;  // a second stream behind the first: zlib stops at the first's end
        twoMembers.insert(twoMembers.end(), whole.begin(), whole.end());
        inputs.push_back(twoMembers);
        for (int reader : readersOf(c.windowBits)) {
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                for (std::uint32_t seed : {1u, 2u, 3u}) {
                    SCOPED_TRACE(testing::Message() << c.name << " read with " << reader << ", input " << i
                                                    << ", seed " << seed);
                    const bool reset = i + 1 == inputs.size();
                    EXPECT_EQ(testing_support::inflateDifference(inputs[i].data(), inputs[i].size(),
                                                                 {reader, seed, reset}),
                              "");
                    ++compared;
                }
            }
        }
    }
    EXPECT_GT(compared, 0);
}

// First calls that bring a whole stream (the one-call decode): room for all of it, exactly, or
// too little; data after the stream; damage anywhere; each flush; the windows readers open it
// with. Then what the ended stream answers.
TEST(InflateDifferential, FirstCallsWithTheWholeStreamAnswerAsZlib) {
    const Bytes content = testing_support::corpusFile("alice29.txt", 60000);
    const int flushes[] = {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FINISH, Z_BLOCK};
    for (const StreamCase& c : kStreams) {
        const Bytes whole = zlibCompressed(content, c.windowBits, c.level, c.strategy);
        std::vector<Bytes> inputs = {whole};
        Bytes trailing = whole;
        trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8});
        inputs.push_back(trailing);
        inputs.emplace_back(whole.begin(), whole.end() - 1);
        for (std::size_t at : {std::size_t{1}, std::size_t{3}, std::size_t{9}, whole.size() / 2, whole.size() - 6,
                               whole.size() - 1}) {
            Bytes damaged = whole;
            damaged[at] ^= 0x10;
            inputs.push_back(damaged);
        }
        std::vector<int> readers = readersOf(c.windowBits);
        if (c.windowBits > 15) readers.push_back(16 + 9);  // gzip: zlib ignores a smaller window in one call
        for (int reader : readers) {
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                for (std::size_t room : {content.size(), content.size() + 1000, content.size() - 1, content.size() / 2}) {
                    for (int flush : flushes) {
                        SCOPED_TRACE(testing::Message() << c.name << " read with " << reader << ", input " << i
                                                        << ", room " << room << ", flush " << flush);
                        EXPECT_EQ(testing_support::inflateDifference(inputs[i].data(), inputs[i].size(),
                                                                     {reader, 7, i == 1, room, flush}),
                                  "");
                    }
                }
            }
        }
    }
}

}  // namespace
