// Streaming decompression with worker threads: a frame that marks fresh starts is decoded in
// pieces on the workers and delivered in order. The bytes, the answers and the errors must be
// those of the in-order decoder, whatever the windows; nothing damaged may be delivered; the
// stream must survive reuse, resets mid-frame and failing allocations with nothing left
// allocated or running.
#include "support/quor_counting_allocator.h"
#include "support/quor_frame_bytes.h"
#include "support/quor_stream_drivers.h"
#include "support/samples.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace testing_support;

constexpr std::size_t kHuge = std::size_t(16) << 20;  // windows larger than any frame here

// Log-like text with a stretch of noise in the middle, so that some blocks are stored raw.
Bytes mixed_input(std::size_t n, unsigned seed = 7) {
    const std::string text = wordSample(n, seed, {"GET ", "POST ", "/api/v1/", "users ", "orders ", "status=200 ",
                                                  "status=500 ", "time=", "12ms\n", "7ms\n", "worker-3 "});
    Bytes out(text.begin(), text.end());
    const Bytes random = randomBytes(std::min<std::size_t>(n / 5, 300000), seed);
    std::copy(random.begin(), random.end(), out.begin() + static_cast<std::ptrdiff_t>(n / 3));
    return out;
}

Bytes compress(const Bytes& data, int level, unsigned workers = 0,
               unsigned long long pledged = QUOR_CONTENTSIZE_UNKNOWN) {
    QUOR_CStream* zcs = QUOR_createCStream();
    EXPECT_EQ(QUOR_setNbWorkers(zcs, workers), 0u);
    EXPECT_EQ(QUOR_initCStream_advanced(zcs, nullptr, 0, QUOR_getParams(level, pledged, 0), pledged), 0u);
    Encoded enc = streamFrame(zcs, data, Windows{1 << 20, 1 << 20});
    QUOR_freeCStream(zcs);
    EXPECT_TRUE(enc.ok());
    return enc.frame;
}

// Feeds a frame as a reader of a file does: a call that takes all its input is followed by one
// with the next window, and once the whole frame is taken no call follows. So the frame must be
// decoded, checked and delivered by the call that takes its last byte.
Decoded readerDecode(QUOR_DStream* zds, const Bytes& frame, Windows w) {
    Decoded dec;
    Bytes window(w.out);
    for (;;) {
        QUOR_inBuffer in{frame.data() + dec.consumed, std::min(w.in, frame.size() - dec.consumed), 0};
        QUOR_outBuffer out{window.data(), window.size(), 0};
        dec.result = QUOR_decompressStream(zds, &out, &in);
        dec.out.insert(dec.out.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(out.pos));
        dec.consumed += in.pos;
        if (QUOR_isError(dec.result) || dec.result == 0 || dec.consumed == frame.size()) return dec;
        if (in.pos == 0 && out.pos == 0) {
            dec.stuck = true;
            return dec;
        }
    }
}

enum class Feed { reader, prober };

// Decodes one frame through the windows on a stream with `workers` workers: fed as a reader
// does, or by streamDecode(), which also calls with no input after each call that took all.
Decoded decode(const Bytes& frame, Windows w, unsigned workers, QUOR_customMem mem = {}, size_t limit = 0,
               Feed feed = Feed::reader) {
    QUOR_DStream* zds = QUOR_createDStream_advanced(mem);
    if (zds == nullptr) return Decoded{static_cast<std::size_t>(-1), {}, 0, false, false};
    Decoded dec;
    std::size_t r = QUOR_setDStreamNbWorkers(zds, workers);
    if (!QUOR_isError(r)) r = QUOR_setDStreamMemoryLimit(zds, limit);
    if (!QUOR_isError(r)) r = QUOR_initDStream(zds);
    if (QUOR_isError(r))
        dec.result = r;
    else if (feed == Feed::reader)
        dec = readerDecode(zds, frame, w);
    else
        dec = streamDecode(zds, frame.data(), frame.size(), w);
    QUOR_freeDStream(zds);
    return dec;
}

// A stream with workers whose caller keeps its output windows (QUOR_setDStreamStableOutput).
QUOR_DStream* keptWindowStream(unsigned workers) {
    QUOR_DStream* zds = QUOR_createDStream();
    EXPECT_EQ(QUOR_setDStreamNbWorkers(zds, workers), 0u);
    EXPECT_EQ(QUOR_setDStreamStableOutput(zds, 1), 0u);
    EXPECT_EQ(QUOR_initDStream(zds), 0u);
    return zds;
}

// Decodes as a file reader that keeps each window until it is full (QUOR_setDStreamStableOutput):
// every call brings the rest of the window, in one of two ways (dst kept and pos advanced, or
// dst advanced), and a full window is copied out and then scribbled over before the stream
// fills it again, as a caller that reuses its buffer does. Damage, or a thread that touched a
// window after delivering it, shows in the bytes or the checksum. With keep_content false the
// content is dropped and each full window is given back at once; the frame's checksum checks it.
Decoded keptWindowDecode(const Bytes& frame, std::size_t in_window, std::size_t window_size, unsigned workers,
                         bool advance_dst, bool keep_content = true) {
    QUOR_DStream* zds = keptWindowStream(workers);
    Decoded dec;
    Bytes window(window_size);
    std::size_t filled = 0;  // of the window, delivered
    for (;;) {
        QUOR_inBuffer in{frame.data() + dec.consumed, std::min(in_window, frame.size() - dec.consumed), 0};
        QUOR_outBuffer out = advance_dst ? QUOR_outBuffer{window.data() + filled, window.size() - filled, 0}
                                         : QUOR_outBuffer{window.data(), window.size(), filled};
        const std::size_t before = out.pos;
        dec.result = QUOR_decompressStream(zds, &out, &in);
        dec.consumed += in.pos;
        filled += out.pos - before;
        const bool ended = QUOR_isError(dec.result) || dec.result == 0;
        if (!keep_content && filled == window.size()) filled = 0;
        if (filled == window.size() || ended) {
            dec.out.insert(dec.out.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(filled));
            std::fill(window.begin(), window.end(), 0xEE);
            filled = 0;
        }
        if (ended) break;
        if (in.pos == 0 && out.pos == before && dec.consumed == frame.size()) {
            dec.stuck = true;
            break;
        }
    }
    QUOR_freeDStream(zds);
    return dec;
}

struct BlockAt {
    std::size_t header;   // offset of the block header in the frame
    std::size_t payload;  // offset of the payload
    std::size_t payloadSize;
    bool compressed;
    bool last;
};

// Where the blocks of a frame of several blocks lie.
std::vector<BlockAt> blocks_of(const Bytes& frame) {
    std::vector<BlockAt> blocks;
    std::size_t pos = 4;
    const unsigned descriptor = frame[pos++];
    ++pos;  // block-size byte
    if ((descriptor & 3) == QUOR_METHOD_LZMA2) ++pos;
    if (descriptor & 0x08)
        while (frame[pos++] & 0x80) {
        }
    if (descriptor & 0x10) pos += 4;
    ++pos;
    for (bool last = false; !last;) {
        const unsigned field = frame[pos] | frame[pos + 1] << 8 | frame[pos + 2] << 16;
        BlockAt b{pos, pos + 3, field >> 3, ((field >> 1) & 3) == 1, (field & 1) != 0};
        if (b.compressed) b.payload += 3;
        blocks.push_back(b);
        pos = b.payload + b.payloadSize;
        last = b.last;
    }
    return blocks;
}

// The bit of a compressed block's decoded-size field that marks a fresh start.
constexpr unsigned char kFreshBit = 0x40;  // bit 22: bit 6 of the field's third byte

// ---- the same bytes -------------------------------------------------------------------------

struct FrameCase {
    const char* name;
    int level;
    unsigned writers;  // workers that wrote it
    std::size_t size;
};

TEST(ParallelStreamDecoding, GivesTheInOrderBytesForEveryWindowPattern) {
    const FrameCase frames[] = {
        {"level 6, a piece a block", 6, 0, std::size_t(5) << 18},
        {"level 1 written by workers, pieces of a MiB", 1, 3, std::size_t(9) << 18},
        {"level 3", 3, 2, std::size_t(1) << 20},
        {"level 1 without marks", 1, 0, std::size_t(1) << 19},
        {"LZMA2", 10, 0, 300000},
        {"one block", 6, 0, 1000},
    };
    const Windows windows[] = {{1 << 16, 1 << 16}, {7, 13}, {1 << 20, 4093}, {1, 1 << 16}, {kHuge, kHuge}};
    for (const FrameCase& c : frames) {
        SCOPED_TRACE(c.name);
        const Bytes data = mixed_input(c.size);
        const Bytes frame = compress(data, c.level, c.writers);
        for (const Windows& w : windows) {
            SCOPED_TRACE(describe(w));
            for (unsigned workers : {2u, 8u}) {
                for (Feed feed : {Feed::reader, Feed::prober}) {
                    const Decoded dec = decode(frame, w, workers, {}, 0, feed);
                    ASSERT_TRUE(dec.complete()) << workers << " workers: " << QUOR_getErrorName(dec.result);
                    EXPECT_EQ(dec.consumed, frame.size());
                    EXPECT_TRUE(sameBytes(data, dec.out)) << workers << " workers";
                }
            }
        }
    }
}

TEST(ParallelStreamDecoding, OneByteOutputWindows) {
    const Bytes data = mixed_input(700000);
    const Bytes frame = compress(data, 6);
    for (Windows w : {Windows{1, 1}, Windows{1 << 16, 1}}) {
        SCOPED_TRACE(describe(w));
        const Decoded dec = decode(frame, w, 3);
        ASSERT_TRUE(dec.complete()) << QUOR_getErrorName(dec.result);
        EXPECT_TRUE(sameBytes(data, dec.out));
    }
}

// A piece longer than a slot (no writer makes one: here the marks after the first block are
// cleared) is decoded whole, and the frame goes on in order after it.
TEST(ParallelStreamDecoding, APieceTooLongForASlotGoesOnInOrder) {
    const Bytes data = mixed_input(std::size_t(5) << 20);
    Bytes frame = compress(data, 6);
    const auto blocks = blocks_of(frame);
    ASSERT_GT(blocks.size(), 12u);
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        if (i == 15) continue;  // one mark left: a piece, then the long one again
        if (blocks[i].compressed) frame[blocks[i].header + 5] &= static_cast<unsigned char>(~kFreshBit);
    }
    for (Windows w : {Windows{1 << 16, 1 << 16}, Windows{4099, 777}, Windows{kHuge, kHuge}}) {
        SCOPED_TRACE(describe(w));
        const Decoded dec = decode(frame, w, 4);
        ASSERT_TRUE(dec.complete()) << QUOR_getErrorName(dec.result);
        EXPECT_TRUE(sameBytes(data, dec.out));
    }
}

// ---- damaged frames -------------------------------------------------------------------------

// Rewrites the recorded content size (a varint of the same length) and the header checksum.
void record_content_size(Bytes& frame, unsigned long long size) {
    std::size_t pos = 6, end = 6;
    while (frame[end] & 0x80) ++end;
    for (std::size_t i = pos; i <= end; ++i, size >>= 7)
        frame[i] = static_cast<unsigned char>((size & 0x7F) | (i < end ? 0x80 : 0));
    ASSERT_EQ(size, 0u) << "the new size needs another length";
    frame[end + 1] = static_cast<unsigned char>(XXH32(frame.data() + 4, end + 1 - 4, 0) >> 8);
}

struct Damage {
    const char* name;
    void (*apply)(Bytes& frame, const std::vector<BlockAt>& blocks);
    bool pledged = false;
};

const Damage kDamages[] = {
    {"payload of a middle piece",
     [](Bytes& f, const std::vector<BlockAt>& b) {
         const BlockAt& m = b[b.size() / 2];
         for (std::size_t i = 0; i < 64; ++i) f[m.payload + m.payloadSize / 3 + i] ^= 0x5A;
     }},
    {"payloads of two pieces",
     [](Bytes& f, const std::vector<BlockAt>& b) {
         for (std::size_t k : {b.size() / 2, b.size() - 2}) {
             for (std::size_t i = 0; i < 64; ++i) f[b[k].payload + b[k].payloadSize / 2 + i] ^= 0xA5;
         }
     }},
    {"reserved bit in a middle block header",
     [](Bytes& f, const std::vector<BlockAt>& b) { f[b[b.size() / 2].header + 5] |= 0x80; }},
    {"bad checksum", [](Bytes& f, const std::vector<BlockAt>&) { f.back() ^= 1; }},
    {"truncated in a middle piece",
     [](Bytes& f, const std::vector<BlockAt>& b) { f.resize(b[b.size() / 2].payload + 100); }},
    {"truncated before the checksum", [](Bytes& f, const std::vector<BlockAt>&) { f.erase(f.end() - 2, f.end()); }},
    {"content size one short",
     [](Bytes& f, const std::vector<BlockAt>&) { record_content_size(f, (std::size_t(2) << 20) - 1); }, true},
    {"content size one over",
     [](Bytes& f, const std::vector<BlockAt>&) { record_content_size(f, (std::size_t(2) << 20) + 1); }, true},
};

TEST(ParallelStreamDecoding, DamageGivesTheInOrderErrorAndDeliversNoMore) {
    const std::size_t size = std::size_t(2) << 20;
    const Bytes data = mixed_input(size);
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.name);
        Bytes frame = compress(data, 6, 0, d.pledged ? size : QUOR_CONTENTSIZE_UNKNOWN);
        d.apply(frame, blocks_of(frame));
        for (Windows w : {Windows{1 << 16, 1 << 16}, Windows{kHuge, kHuge}, Windows{333, 1000}}) {
            SCOPED_TRACE(describe(w));
            const Decoded in_order = decode(frame, w, 0, {}, 0, Feed::prober);
            ASSERT_FALSE(in_order.complete());
            const Decoded parallel = decode(frame, w, 4, {}, 0, Feed::prober);
            EXPECT_FALSE(parallel.complete());
            EXPECT_EQ(QUOR_isError(parallel.result), QUOR_isError(in_order.result));
            EXPECT_EQ(QUOR_getErrorName(parallel.result), std::string(QUOR_getErrorName(in_order.result)));
            // What is delivered is content, and never more than in order.
            EXPECT_LE(parallel.out.size(), in_order.out.size());
            EXPECT_TRUE(std::equal(parallel.out.begin(), parallel.out.end(), data.begin()));
        }
        // The same through kept windows, where pieces are written straight into the window.
        const Decoded in_order = decode(frame, Windows{1 << 16, 1 << 16}, 0, {}, 0, Feed::prober);
        const Decoded kept = keptWindowDecode(frame, 1 << 16, std::size_t(1) << 20, 4, false);
        EXPECT_FALSE(kept.complete());
        EXPECT_EQ(QUOR_getErrorName(kept.result), std::string(QUOR_getErrorName(in_order.result)));
        EXPECT_LE(kept.out.size(), in_order.out.size());
        EXPECT_TRUE(std::equal(kept.out.begin(), kept.out.end(), data.begin()));
    }
}

// ---- kept output windows --------------------------------------------------------------------

TEST(KeptOutputWindows, GiveTheInOrderBytesForEveryWindowSize) {
    const Bytes data = mixed_input(std::size_t(6) << 20);
    for (int level : {6, 1}) {
        SCOPED_TRACE(level);
        const Bytes frame = compress(data, level, 2);
        // Windows smaller than a piece, a few pieces, not a multiple of a piece, and the whole.
        for (std::size_t window : {std::size_t(100000), std::size_t(1) << 20, std::size_t(3000000), kHuge}) {
            for (std::size_t in_window : {std::size_t(1) << 17, std::size_t(7777)}) {
                for (bool advance_dst : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "window " << window << ", input " << in_window
                                                    << (advance_dst ? ", dst advanced" : ", pos advanced"));
                    const Decoded dec = keptWindowDecode(frame, in_window, window, 8, advance_dst);
                    ASSERT_TRUE(dec.complete()) << QUOR_getErrorName(dec.result);
                    EXPECT_EQ(dec.consumed, frame.size());
                    EXPECT_TRUE(sameBytes(data, dec.out));
                }
            }
        }
    }
}

// Many windows of a few pieces each, each reused by the next call at once: a thread that still
// read a window after its pieces were delivered would sum the next window's content.
TEST(KeptOutputWindows, AFullWindowIsTheCallersAtOnce) {
    const Bytes data = mixed_input(std::size_t(40) << 20, 11);
    const Bytes frame = compress(data, 6, 8);
    for (int run = 0; run < 5; ++run) {
        const Decoded dec = keptWindowDecode(frame, std::size_t(1) << 20, std::size_t(1) << 20, 8, false, false);
        ASSERT_TRUE(dec.complete()) << QUOR_getErrorName(dec.result);
    }
}

// The gzip-file reader gives a window back on a failed read after one call with no input: that
// call delivers every piece bound for the window, so no thread writes there afterwards.
TEST(KeptOutputWindows, ACallWithoutInputDeliversEveryPieceBoundForTheWindow) {
    const Bytes data = mixed_input(std::size_t(4) << 20);
    const Bytes frame = compress(data, 6);
    QUOR_DStream* zds = keptWindowStream(4);
    Bytes window(std::size_t(8) << 20);
    QUOR_inBuffer in{frame.data(), frame.size() / 2, 0};
    QUOR_outBuffer out{window.data(), window.size(), 0};
    ASSERT_NE(QUOR_decompressStream(zds, &out, &in), 0u);
    QUOR_inBuffer none{frame.data() + in.pos, 0, 0};
    EXPECT_NE(QUOR_decompressStream(zds, &out, &none), 0u);
    const std::size_t delivered = out.pos;
    EXPECT_GT(delivered, data.size() / 4);
    std::fill(window.begin() + static_cast<std::ptrdiff_t>(delivered), window.end(), 0xEE);  // the caller's again
    EXPECT_NE(QUOR_decompressStream(zds, &out, &none), 0u);
    EXPECT_EQ(out.pos, delivered);
    EXPECT_TRUE(std::equal(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(delivered), data.begin()));
    QUOR_freeDStream(zds);
}

// A caller that breaks its promise and brings another window while pieces are being decoded
// into the first gets an error, not content spread over two buffers; the stream is reusable.
TEST(KeptOutputWindows, AnotherWindowMidWayFails) {
    const Bytes data = mixed_input(std::size_t(4) << 20);
    const Bytes frame = compress(data, 6);
    QUOR_DStream* zds = keptWindowStream(4);
    Bytes first(std::size_t(8) << 20), second(std::size_t(8) << 20);
    QUOR_inBuffer in{frame.data(), frame.size() / 2, 0};
    QUOR_outBuffer out{first.data(), first.size(), 0};
    ASSERT_FALSE(QUOR_isError(QUOR_decompressStream(zds, &out, &in)));
    ASSERT_LT(out.pos, data.size());  // pieces are still bound for `first`
    QUOR_inBuffer rest{frame.data() + in.pos, frame.size() - in.pos, 0};
    QUOR_outBuffer moved{second.data(), second.size(), 0};
    const std::size_t r = QUOR_decompressStream(zds, &moved, &rest);
    EXPECT_EQ(QUOR_getErrorCode(r), QUOR_error_output_moved);
    EXPECT_EQ(moved.pos, 0u);

    ASSERT_EQ(QUOR_initDStream(zds), 0u);
    QUOR_inBuffer again{frame.data(), frame.size(), 0};
    QUOR_outBuffer whole{second.data(), second.size(), 0};
    EXPECT_EQ(QUOR_decompressStream(zds, &whole, &again), 0u);
    EXPECT_TRUE(sameBytes(data, Bytes(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(whole.pos))));
    EXPECT_EQ(QUOR_getErrorCode(QUOR_setDStreamStableOutput(zds, 2)), QUOR_error_parameter_invalid);
    QUOR_freeDStream(zds);
}

// ---- the stream's life ----------------------------------------------------------------------

std::size_t threads_running() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A thread already joined can still be listed for a moment after pthread_join returns, and a
// sanitizer's runtime may have threads of its own: counts are read once they settle.
// The threads running once the count stays the same for 20 ms (at most a second).
std::size_t settled_threads() {
    std::size_t n = threads_running();
    for (int same = 0, i = 0; same < 20 && i < 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::size_t now = threads_running();
        same = now == n ? same + 1 : 0;
        n = now;
    }
    return n;
}

// The threads running once the count reaches `expected`, or after a second.
std::size_t threads_settling_at(std::size_t expected) {
    std::size_t n = threads_running();
    for (int i = 0; i < 1000 && n != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = threads_running();
    }
    return n;
}

TEST(ParallelStreamDecoding, TheStreamIsReusedAcrossFramesCountsAndResets) {
    const Bytes a = mixed_input(std::size_t(2) << 20, 1), b = mixed_input(std::size_t(3) << 20, 2);
    const Bytes fa = compress(a, 6), fb = compress(b, 1, 2);
    const std::size_t threads_before = settled_threads();
    CountingAllocator alloc;
    QUOR_DStream* zds = QUOR_createDStream_advanced(alloc.mem());
    ASSERT_NE(zds, nullptr);
    const Windows w{1 << 16, 1 << 16};
    struct Step {
        unsigned workers;
        const Bytes* frame;
        const Bytes* content;
        std::size_t cutAt;  // reset after this much input (0: decode it all)
    };
    const Step steps[] = {{4, &fa, &a, 0}, {4, &fb, &b, 0}, {4, &fa, &a, 500000}, {2, &fb, &b, 0},
                          {0, &fa, &a, 0}, {3, &fb, &b, 1000000},  {3, &fa, &a, 0}};
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.workers) + " workers, cut at " + std::to_string(s.cutAt));
        ASSERT_EQ(QUOR_setDStreamNbWorkers(zds, s.workers), 0u);
        ASSERT_EQ(QUOR_resetDStream(zds), 0u);
        if (s.cutAt > 0) {
            const Decoded part = streamDecode(zds, s.frame->data(), s.cutAt, w);
            EXPECT_FALSE(part.failed());
            EXPECT_TRUE(std::equal(part.out.begin(), part.out.end(), s.content->begin()));
            continue;  // the next step's reset drops the frame under way
        }
        const Decoded dec = streamDecode(zds, s.frame->data(), s.frame->size(), w);
        ASSERT_TRUE(dec.complete()) << QUOR_getErrorName(dec.result);
        EXPECT_TRUE(sameBytes(*s.content, dec.out));
        // A frame begun with another count stops the workers of the last one.
        const std::size_t expected = threads_before + (s.workers >= 2 ? s.workers : 0);
        EXPECT_EQ(threads_settling_at(expected), expected);
    }
    // Freed with pieces under way.
    ASSERT_EQ(QUOR_setDStreamNbWorkers(zds, 4), 0u);
    ASSERT_EQ(QUOR_resetDStream(zds), 0u);
    streamDecode(zds, fa.data(), fa.size(), Windows{1 << 20, 100});
    QUOR_freeDStream(zds);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
    EXPECT_EQ(alloc.unknownFrees, 0u);
    EXPECT_EQ(threads_settling_at(threads_before), threads_before);
}

TEST(ParallelStreamDecoding, RefusesTooManyWorkers) {
    QUOR_DStream* zds = QUOR_createDStream();
    EXPECT_EQ(QUOR_getErrorCode(QUOR_setDStreamNbWorkers(zds, QUOR_WORKERS_MAX + 1)), QUOR_error_parameter_invalid);
    EXPECT_EQ(QUOR_getErrorCode(QUOR_setDStreamNbWorkers(nullptr, 2)), QUOR_error_parameter_invalid);
    QUOR_freeDStream(zds);
}

TEST(ParallelStreamDecoding, StaysWithinTheMemoryLimit) {
    const Bytes data = mixed_input(std::size_t(3) << 20);
    const Bytes frame = compress(data, 6);
    // 2 MiB fits decoding in order but no two slots: in order; 24 MiB fits the workers' own
    // buffers (1.5 MiB each at this level) and a few slots.
    for (std::size_t limit : {std::size_t(2) << 20, std::size_t(24) << 20}) {
        SCOPED_TRACE(limit);
        CountingAllocator alloc;
        const Decoded dec = decode(frame, Windows{1 << 16, 1 << 16}, 8, alloc.mem(), limit);
        ASSERT_TRUE(dec.complete()) << QUOR_getErrorName(dec.result);
        EXPECT_TRUE(sameBytes(data, dec.out));
        EXPECT_LE(alloc.peakBytes, limit);
    }
    // Below what decoding in order needs: the in-order answer.
    const Decoded refused = decode(frame, Windows{}, 8, {}, 100000);
    EXPECT_EQ(QUOR_getErrorCode(refused.result), QUOR_error_memory_limit);
}

// The workers' slots were sized from the header's block size alone, whatever content the frame
// recorded: 58 MiB and more for a 300 KB frame at 8 workers, and as much for a 1 KB hostile
// frame. No piece holds more than the content, so they are sized to it.
TEST(ParallelStreamDecoding, RegressionSlotsOfAFrameThatRecordsItsSizeHoldNoMoreThanItsContent) {
    const Bytes data = mixed_input(300000);
    // 1 MiB blocks, fresh starts, 1000 bytes of content, and one marked block of garbage.
    Bytes hostile = frameHeader(quor_descriptor::kDeflate | quor_descriptor::kHasSize, {0x1A, 0xE8, 0x07});
    const unsigned field = 1u | 1u << 1 | 100u << 3, decoded = 900u | 1u << 22;
    for (unsigned v : {field, decoded})
        for (int b = 0; b < 3; ++b) hostile.push_back(static_cast<unsigned char>(v >> (8 * b)));
    for (unsigned i = 0; i < 100; ++i) hostile.push_back(static_cast<unsigned char>(i * 37));
    struct Case {
        const char* name;
        Bytes frame;
        std::size_t most;  // bytes the decoder may allocate at 8 workers
    };
    const Case cases[] = {
        {"level 6, 300 KB, size pledged", compress(data, 6, 0, data.size()), std::size_t(16) << 20},
        {"hostile, 1 KB", hostile, std::size_t(6) << 20},  // (the in-order 1 MiB block, ten decoders)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded in_order = decode(c.frame, Windows{}, 0);
        CountingAllocator alloc;
        const Decoded dec = decode(c.frame, Windows{}, 8, alloc.mem());
        EXPECT_EQ(QUOR_getErrorName(dec.result), std::string(QUOR_getErrorName(in_order.result)));
        EXPECT_TRUE(sameBytes(in_order.out, dec.out));
        EXPECT_LE(alloc.peakBytes, c.most);
    }
}

// The caller's allocator (through libklex, a z_stream's zalloc, written for one thread) is called
// on the caller's thread alone: workers never allocate, whatever their pieces need (at level 1,
// blocks that go on with the deflate stream of the blocks before them, which ISA-L decodes).
TEST(ParallelStreamDecoding, AllocatesOnTheCallersThreadOnly) {
    const Bytes data = mixed_input(std::size_t(8) << 20);
    const Bytes frame = compress(data, 1, 3);
    struct Recorder {
        std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> foreign{0};
        void note() {
            if (std::this_thread::get_id() != caller) ++foreign;
        }
    } recorder;
    const QUOR_customMem mem{[](void* opaque, std::size_t size) {
                                 static_cast<Recorder*>(opaque)->note();
                                 return std::malloc(size == 0 ? 1 : size);
                             },
                             [](void* opaque, void* address) {
                                 static_cast<Recorder*>(opaque)->note();
                                 std::free(address);
                             },
                             &recorder};
    const Decoded dec = decode(frame, Windows{}, 4, mem);
    EXPECT_TRUE(dec.complete());
    EXPECT_TRUE(sameBytes(data, dec.out));
    EXPECT_EQ(recorder.foreign.load(), 0) << "the allocator was called from a worker";
}

TEST(ParallelStreamDecoding, FailsCleanlyWhenAnAllocationFails) {
    const Bytes data = mixed_input(std::size_t(1) << 20);
    const Bytes frame = compress(data, 6);
    CountingAllocator counting;
    ASSERT_TRUE(decode(frame, Windows{}, 3, counting.mem()).complete());
    const long allocations = static_cast<long>(counting.allocations);
    ASSERT_GT(allocations, 5);
    for (long failAt = 0; failAt < allocations; ++failAt) {
        SCOPED_TRACE(failAt);
        CountingAllocator alloc;
        alloc.failAt = failAt;
        const Decoded dec = decode(frame, Windows{}, 3, alloc.mem());
        if (dec.result == static_cast<std::size_t>(-1)) {
            // The stream itself could not be created.
        } else if (dec.complete()) {
            EXPECT_TRUE(sameBytes(data, dec.out));
        } else {
            EXPECT_EQ(QUOR_getErrorCode(dec.result), QUOR_error_memory_allocation);
            EXPECT_TRUE(std::equal(dec.out.begin(), dec.out.end(), data.begin()));
        }
        EXPECT_TRUE(alloc.failureInjected);
        EXPECT_EQ(alloc.liveBlocks(), 0u);
    }
}

}  // namespace
