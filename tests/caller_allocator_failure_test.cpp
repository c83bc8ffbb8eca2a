// The caller's zalloc refusing one allocation, for every allocation a stream call reaches.
//
// Each case is run once with an allocator that grants everything, to learn how many
// allocations it makes, and then once for every n of them with the n-th refused. Every run must
// end without a crash, with only the statuses the library answers for a lack of memory, with a
// stream that deflateEnd/inflateEnd still closes, and with every block given back: the
// allocator counts what it handed out and what came back. A run that reports success must
// have produced exactly the right data.
#include <gtest/gtest.h>
#include <klex.h>
#include <quor.h>

#include "support/samples.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kStreamSize = static_cast<int>(sizeof(z_stream));
constexpr size_t kWhole = ~size_t{0};

// Words with some repetition, so every engine finds matches and blocks fill up.
Bytes sample(size_t size, unsigned seed = 7) {
    const std::string text = testing_support::wordSample(
        size, seed, {"alloc ", "failure ", "frame ", "QUOR ", "stream ", "\n", "zlib ", "window ", "4096 ", "klex ", "block "});
    return Bytes(text.begin(), text.end());
}

// A zalloc/zfree pair that counts, remembers every live block and refuses the n-th request.
class CountingAllocator {
public:
    explicit CountingAllocator(unsigned long refuse_at = 0) : refuse_at_(refuse_at) {}

    void attach(z_stream& strm) {
        strm.zalloc = &CountingAllocator::alloc;
        strm.zfree = &CountingAllocator::release;
        strm.opaque = this;
    }
    unsigned long calls() const { return calls_; }
    bool refused() const { return refused_; }
    size_t live_blocks() const { return live_.size(); }
    unsigned long foreign_frees() const { return foreign_frees_; }

private:
    static voidpf alloc(voidpf opaque, uInt items, uInt size) {
        auto* self = static_cast<CountingAllocator*>(opaque);
        if (++self->calls_ == self->refuse_at_) {
            self->refused_ = true;
            return Z_NULL;
        }
        void* block = ::operator new(size_t{items} * size);
        self->live_[block] = size_t{items} * size;
        return block;
    }
    static void release(voidpf opaque, voidpf address) {
        auto* self = static_cast<CountingAllocator*>(opaque);
        auto it = self->live_.find(address);
        if (it == self->live_.end()) {
            ++self->foreign_frees_;  // never handed out by this allocator (or freed twice)
            return;
        }
        self->live_.erase(it);
        ::operator delete(address);
    }

    unsigned long refuse_at_;
    unsigned long calls_ = 0;
    bool refused_ = false;
    unsigned long foreign_frees_ = 0;
    std::map<void*, size_t> live_;
};

bool one_of(int status, std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), status) != allowed.end();
}

// ---- compression ------------------------------------------------------------------------------

struct DeflateCase {
    const char* name;
    bool quor;       // the compression switch
    int windowBits;  // 15 zlib, 31 gzip, -15 raw (QUOR frames whatever it is)
    int level;
    size_t size;     // input bytes per frame
    size_t in_window, out_window;
    int flush;       // flush after each input window; Z_FINISH ends each frame
    bool dictionary;
    int frames;      // frames or members on the one stream, with a reset between
    bool keep_dict = false;  // KLEX_deflateReset_keepDict between frames, the dictionary given once
};

std::ostream& operator<<(std::ostream& os, const DeflateCase& c) { return os << c.name; }

const Bytes& dictionary() {
    static const Bytes dict = sample(2000, 99);
    return dict;
}

struct Outcome {
    bool completed = false;  // every call answered success and the data is complete
    Bytes output;
};

// Compresses `frames` copies of the input on one stream, stopping at the first failure, and
// leaves the stream open for the caller to end.
Outcome deflate_case(z_stream& strm, const DeflateCase& c, const Bytes& input) {
    Outcome run;
    const std::initializer_list<int> init_failures = {Z_MEM_ERROR};
    // On the QUOR side a refused allocation after initialisation ends the stream with
    // Z_MEM_ERROR; zlib allocates everything at initialisation.
    const std::initializer_list<int> call_failures = {Z_MEM_ERROR};
    int status = deflateInit2_(&strm, c.level, Z_DEFLATED, c.windowBits, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                               kStreamSize);
    if (status != Z_OK) {
        EXPECT_TRUE(one_of(status, init_failures)) << "deflateInit2_ " << status;
        return run;
    }
    Bytes window(std::min(c.out_window, input.size() + input.size() / 8 + 1024));
    auto drain = [&] {
        run.output.insert(run.output.end(), window.data(), strm.next_out);
        strm.next_out = window.data();
        strm.avail_out = static_cast<uInt>(window.size());
    };
    strm.next_out = window.data();
    strm.avail_out = static_cast<uInt>(window.size());
    for (int frame = 0; frame < c.frames; ++frame) {
        if (frame > 0 && (status = c.keep_dict ? KLEX_deflateReset_keepDict(&strm) : deflateReset(&strm)) != Z_OK) {
            ADD_FAILURE() << "reset " << status;
            return run;
        }
        if (c.dictionary && (frame == 0 || !c.keep_dict)) {
            status = deflateSetDictionary(&strm, dictionary().data(), static_cast<uInt>(dictionary().size()));
            if (status != Z_OK) {
                EXPECT_TRUE(one_of(status, call_failures)) << "deflateSetDictionary " << status;
                return run;
            }
        }
        for (size_t pos = 0;;) {
            const size_t take = std::min(c.in_window, input.size() - pos);
            strm.next_in = const_cast<Bytef*>(input.data() + pos);
            strm.avail_in = static_cast<uInt>(take);
            const bool last = pos + take == input.size();
            const int flush = last ? Z_FINISH : c.flush;
            do {
                status = deflate(&strm, flush);
                drain();
            } while (status == Z_OK && (strm.avail_in > 0 || (flush == Z_FINISH)));
            if (status != Z_OK && status != Z_STREAM_END) {
                EXPECT_TRUE(one_of(status, call_failures)) << "deflate " << status;
                return run;
            }
            pos += take;
            if (status == Z_STREAM_END) break;
        }
    }
    run.completed = true;
    return run;
}

// Decodes everything written, with the library's default allocator: frames and members back
// to back, a dictionary when one is asked for.
Bytes inflate_all(const Bytes& compressed, int windowBits, bool with_dictionary) {
    z_stream strm{};
    EXPECT_EQ(inflateInit2_(&strm, windowBits, ZLIB_VERSION, kStreamSize), Z_OK);
    Bytes out, window(1 << 16);
    strm.next_in = const_cast<Bytef*>(compressed.data());
    strm.avail_in = static_cast<uInt>(compressed.size());
    while (strm.avail_in > 0) {
        strm.next_out = window.data();
        strm.avail_out = static_cast<uInt>(window.size());
        int status = inflate(&strm, Z_NO_FLUSH);
        if (status == Z_NEED_DICT && with_dictionary) {
            status = inflateSetDictionary(&strm, dictionary().data(), static_cast<uInt>(dictionary().size()));
        }
        out.insert(out.end(), window.data(), strm.next_out);
        if (status == Z_STREAM_END && strm.avail_in > 0) status = inflateReset(&strm);
        if (status != Z_OK && status != Z_STREAM_END) {
            ADD_FAILURE() << "reading back: status " << status;
            break;
        }
    }
    inflateEnd(&strm);
    return out;
}

class DeflateAllocFailure : public ::testing::TestWithParam<DeflateCase> {
protected:
    void SetUp() override { KLEX_useQUORcompression(GetParam().quor); }
    void TearDown() override { KLEX_useQUORcompression(1); }
};

TEST_P(DeflateAllocFailure, EveryRefusedAllocationFailsCleanly) {
    const DeflateCase& c = GetParam();
    const Bytes input = sample(c.size);
    Bytes expected;
    for (int i = 0; i < c.frames; ++i) expected.insert(expected.end(), input.begin(), input.end());

    CountingAllocator probe;
    z_stream strm{};
    probe.attach(strm);
    Outcome clean = deflate_case(strm, c, input);
    EXPECT_EQ(deflateEnd(&strm), Z_OK);
    ASSERT_TRUE(clean.completed);
    ASSERT_EQ(probe.live_blocks(), 0u);
    ASSERT_EQ(inflate_all(clean.output, c.windowBits, c.dictionary), expected);
    ASSERT_GT(probe.calls(), 0u) << "the caller's allocator was never used";
    RecordProperty("allocations", std::to_string(probe.calls()));
    if (c.quor) {
        ASSERT_EQ(Bytes(clean.output.begin(), clean.output.begin() + 4), (Bytes{0x28, 0xB5, 0x2F, 0xFD}));
    }

    for (unsigned long n = 1; n <= probe.calls(); ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(probe.calls()) + " refused");
        CountingAllocator allocator(n);
        z_stream failing{};
        allocator.attach(failing);
        Outcome run = deflate_case(failing, c, input);
        // Closable whatever happened: zlib answers Z_STREAM_ERROR for a stream whose
        // initialisation failed and Z_DATA_ERROR for one ended mid-stream.
        EXPECT_TRUE(one_of(deflateEnd(&failing), {Z_OK, Z_STREAM_ERROR, Z_DATA_ERROR}));
        EXPECT_TRUE(allocator.refused());
        EXPECT_FALSE(run.completed) << "a refused allocation went unreported";
        EXPECT_EQ(allocator.live_blocks(), 0u) << "leaked";
        EXPECT_EQ(allocator.foreign_frees(), 0u);
    }
}

const DeflateCase kDeflateCases[] = {
    {"quor_lz4_one_call", true, 15, -2, 300000, kWhole, kWhole, Z_NO_FLUSH, false, 1},
    {"quor_isal_sync_flushes", true, 15, 2, 300000, 40000, 7000, Z_SYNC_FLUSH, false, 1},
    {"quor_libdeflate_partial_flushes", true, 31, 6, 200000, 50000, 50000, Z_PARTIAL_FLUSH, false, 1},
    {"quor_stored_small_windows", true, -15, 0, 20000, 999, 333, Z_NO_FLUSH, false, 1},
    {"quor_dictionary_two_frames", true, 15, 3, 60000, 10000, kWhole, Z_NO_FLUSH, true, 2},
    {"quor_three_frames_after_resets", true, 15, 4, 70000, kWhole, 4096, Z_NO_FLUSH, false, 3},
    {"quor_dictionary_kept_across_frames", true, 15, 6, 60000, 9000, 9000, Z_SYNC_FLUSH, true, 3, true},
    {"quor_lzma2_sync_flushes", true, 15, 10, 60000, 20000, 7000, Z_SYNC_FLUSH, false, 1},
    {"quor_lzma2_dictionary_two_frames", true, 15, 19, 30000, 10000, kWhole, Z_NO_FLUSH, true, 2},
    {"zlib", false, 15, 6, 100000, 30000, 5000, Z_SYNC_FLUSH, false, 1},
    {"gzip_two_members", false, 31, 1, 50000, kWhole, kWhole, Z_NO_FLUSH, false, 2},
    {"zlib_dictionary", false, 15, 9, 50000, 7000, 7000, Z_NO_FLUSH, true, 1},
    {"raw", false, -15, 2, 50000, 7000, 7000, Z_PARTIAL_FLUSH, false, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, DeflateAllocFailure, ::testing::ValuesIn(kDeflateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- decompression ----------------------------------------------------------------------------

enum class Piece { quor, quor_dictionary, quor_lzma2, zlib, gzip, raw };

struct InflateCase {
    const char* name;
    int windowBits;  // 0: inflateInit_
    std::vector<Piece> pieces;  // streams on the one record, inflateReset between them
    size_t size;                // content bytes of each piece
    size_t in_window, out_window;
    bool keep_dict = false;     // KLEX_inflateReset_keepDict between pieces, the dictionary given once
};

std::ostream& operator<<(std::ostream& os, const InflateCase& c) { return os << c.name; }

// Writes one piece with the library's default allocator and the switch set for its format.
Bytes make_piece(Piece piece, const Bytes& content) {
    const bool quor = piece == Piece::quor || piece == Piece::quor_dictionary || piece == Piece::quor_lzma2;
    const int windowBits = piece == Piece::gzip ? 31 : piece == Piece::raw ? -15 : 15;
    KLEX_useQUORcompression(quor);
    z_stream strm{};
    EXPECT_EQ(deflateInit2_(&strm, piece == Piece::quor_lzma2 ? 12 : 3, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, kStreamSize),
              Z_OK);
    if (piece == Piece::quor_dictionary) {
        EXPECT_EQ(deflateSetDictionary(&strm, dictionary().data(), static_cast<uInt>(dictionary().size())), Z_OK);
    }
    Bytes out(deflateBound(&strm, content.size()) + 64);
    strm.next_in = const_cast<Bytef*>(content.data());
    strm.avail_in = static_cast<uInt>(content.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&strm, Z_FINISH), Z_STREAM_END);
    out.resize(strm.total_out);
    deflateEnd(&strm);
    KLEX_useQUORcompression(1);
    return out;
}

// Decodes the pieces one after the other on one record, stopping at the first failure; the
// stream stays open for the caller to end.
Outcome inflate_case(z_stream& strm, const InflateCase& c, const Bytes& input, size_t content_size) {
    Outcome run;
    int status = c.windowBits == 0 ? inflateInit_(&strm, ZLIB_VERSION, kStreamSize)
                                   : inflateInit2_(&strm, c.windowBits, ZLIB_VERSION, kStreamSize);
    if (status != Z_OK) {
        EXPECT_EQ(status, Z_MEM_ERROR) << "inflateInit";
        return run;
    }
    Bytes window(std::min(c.out_window, content_size + 1));
    size_t pos = 0, ended = 0;
    bool dictionary_given = false;  // for the current piece
    int dictionary_frames = 0;      // dictionary frames decoded so far
    for (int idle_calls = 0; ended < c.pieces.size();) {
        if (strm.avail_in == 0) {
            if (pos == input.size()) return run;  // input used up before the last end: not complete
            strm.next_in = const_cast<Bytef*>(input.data() + pos);
            strm.avail_in = static_cast<uInt>(std::min(c.in_window, input.size() - pos));
            pos += strm.avail_in;
        }
        strm.next_out = window.data();
        strm.avail_out = static_cast<uInt>(window.size());
        const uInt avail_in = strm.avail_in;
        status = inflate(&strm, Z_NO_FLUSH);
        run.output.insert(run.output.end(), window.data(), strm.next_out);
        idle_calls = strm.avail_in == avail_in && strm.next_out == window.data() ? idle_calls + 1 : 0;
        if (idle_calls > 100) {
            ADD_FAILURE() << "inflate makes no progress (status " << status << ")";
            return run;
        }
        // A frame that needs the dictionary asks for it once; with the keeping reset only the
        // first such frame does. Z_NEED_DICT anywhere else is the answer to a failed step.
        const bool wants_dictionary = c.pieces[ended] == Piece::quor_dictionary && !dictionary_given &&
                                      (!c.keep_dict || dictionary_frames == 0);
        if (status == Z_NEED_DICT && wants_dictionary) {
            dictionary_given = true;
            status = inflateSetDictionary(&strm, dictionary().data(), static_cast<uInt>(dictionary().size()));
            if (status != Z_OK) {
                EXPECT_EQ(status, Z_MEM_ERROR) << "inflateSetDictionary";
                return run;
            }
            continue;
        }
        if (status == Z_STREAM_END) {
            if (c.pieces[ended] == Piece::quor_dictionary) ++dictionary_frames;
            dictionary_given = false;
            if (++ended == c.pieces.size()) break;
            if ((status = c.keep_dict ? KLEX_inflateReset_keepDict(&strm) : inflateReset(&strm)) != Z_OK) {
                ADD_FAILURE() << "reset " << status;
                return run;
            }
            continue;
        }
        if (status == Z_OK || status == Z_BUF_ERROR) continue;
        // Both sides answer a refused allocation with Z_MEM_ERROR.
        EXPECT_EQ(status, Z_MEM_ERROR) << "inflate";
        return run;
    }
    run.completed = true;
    return run;
}

class InflateAllocFailure : public ::testing::TestWithParam<InflateCase> {};

TEST_P(InflateAllocFailure, EveryRefusedAllocationFailsCleanly) {
    const InflateCase& c = GetParam();
    Bytes input, expected;
    unsigned seed = 1;
    for (Piece piece : c.pieces) {
        const Bytes content = sample(c.size, seed++);
        const Bytes compressed = make_piece(piece, content);
        input.insert(input.end(), compressed.begin(), compressed.end());
        expected.insert(expected.end(), content.begin(), content.end());
    }

    CountingAllocator probe;
    z_stream strm{};
    probe.attach(strm);
    Outcome clean = inflate_case(strm, c, input, expected.size());
    EXPECT_EQ(inflateEnd(&strm), Z_OK);
    ASSERT_TRUE(clean.completed);
    ASSERT_EQ(clean.output, expected);
    ASSERT_EQ(probe.live_blocks(), 0u);
    ASSERT_GT(probe.calls(), 0u) << "the caller's allocator was never used";
    RecordProperty("allocations", std::to_string(probe.calls()));

    for (unsigned long n = 1; n <= probe.calls(); ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(probe.calls()) + " refused");
        CountingAllocator allocator(n);
        z_stream failing{};
        allocator.attach(failing);
        Outcome run = inflate_case(failing, c, input, expected.size());
        EXPECT_TRUE(one_of(inflateEnd(&failing), {Z_OK, Z_STREAM_ERROR}));
        EXPECT_TRUE(allocator.refused());
        EXPECT_FALSE(run.completed) << "a refused allocation went unreported";
        EXPECT_EQ(allocator.live_blocks(), 0u) << "leaked";
        EXPECT_EQ(allocator.foreign_frees(), 0u);
        // What was delivered before the failure is a prefix of the content, never other bytes.
        ASSERT_LE(run.output.size(), expected.size());
        EXPECT_TRUE(std::equal(run.output.begin(), run.output.end(), expected.begin()));
    }
}

const InflateCase kInflateCases[] = {
    {"quor_whole", 15, {Piece::quor}, 300000, kWhole, kWhole},
    {"quor_byte_by_byte", 0, {Piece::quor}, 3000, 1, 1},
    {"quor_small_windows", 31, {Piece::quor}, 150000, 5000, 777},
    {"quor_dictionary", 15, {Piece::quor_dictionary}, 100000, kWhole, kWhole},
    {"quor_dictionary_in_pieces", 15, {Piece::quor_dictionary}, 100000, 2, 50000},
    {"quor_then_dictionary_frame", 15, {Piece::quor, Piece::quor_dictionary}, 50000, 20000, 20000},
    {"quor_dictionary_kept_by_reset", 15, {Piece::quor_dictionary, Piece::quor_dictionary}, 50000, 3, 20000, true},
    {"quor_then_gzip_on_one_record", 31, {Piece::quor, Piece::gzip}, 100000, 40000, 40000},
    {"quor_lzma2_small_windows", 15, {Piece::quor_lzma2, Piece::quor_lzma2}, 100000, 5000, 777},
    {"zlib_handed_over_whole", 15, {Piece::zlib}, 150000, kWhole, kWhole},
    {"zlib_handed_over_after_gathering", 0, {Piece::zlib}, 50000, 3, 9000},
    {"gzip_two_members", 31, {Piece::gzip, Piece::gzip}, 50000, 20000, 20000},
    {"raw", -15, {Piece::raw}, 50000, 10000, kWhole},
};

INSTANTIATE_TEST_SUITE_P(Cases, InflateAllocFailure, ::testing::ValuesIn(kInflateCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
