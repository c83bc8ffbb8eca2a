// Decompression with worker threads, one-shot (QUOR_decompress_advanced) and streaming
// (QUOR_setDStreamNbWorkers): a frame that marks fresh starts is cut there into pieces that
// threads decode at once. The bytes, the answers and the errors must be those of the in-order
// decoder, for every worker count and whatever the windows; nothing damaged may be delivered;
// the stream must survive reuse, resets mid-frame and failing allocations, and the one-shot
// decoder must hold bounded memory, with nothing left allocated or running.
#include "support/quor_counting_allocator.h"
#include "support/quor_frame_bytes.h"
#include "support/quor_stream_drivers.h"
#include "support/quor_worker_frames.h"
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

// The streaming tests' content: mixed_input() with fewer words.
Bytes stream_input(std::size_t n, unsigned seed = 7) {
    return mixed_input(n, seed, {"GET ", "POST ", "/api/v1/", "users ", "orders ", "status=200 ", "status=500 ", "time=",
                                 "12ms\n", "7ms\n", "worker-3 "});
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
        const Bytes data = stream_input(c.size);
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
    const Bytes data = stream_input(700000);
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
    const Bytes data = stream_input(std::size_t(5) << 20);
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
    const Bytes data = stream_input(size);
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
    const Bytes data = stream_input(std::size_t(6) << 20);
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
    const Bytes data = stream_input(std::size_t(40) << 20, 11);
    const Bytes frame = compress(data, 6, 8);
    for (int run = 0; run < 5; ++run) {
        const Decoded dec = keptWindowDecode(frame, std::size_t(1) << 20, std::size_t(1) << 20, 8, false, false);
        ASSERT_TRUE(dec.complete()) << QUOR_getErrorName(dec.result);
    }
}

// The gzip-file reader gives a window back on a failed read after one call with no input: that
// call delivers every piece bound for the window, so no thread writes there afterwards.
TEST(KeptOutputWindows, ACallWithoutInputDeliversEveryPieceBoundForTheWindow) {
    const Bytes data = stream_input(std::size_t(4) << 20);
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
    const Bytes data = stream_input(std::size_t(4) << 20);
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
    const Bytes a = stream_input(std::size_t(2) << 20, 1), b = stream_input(std::size_t(3) << 20, 2);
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
    const Bytes data = stream_input(std::size_t(3) << 20);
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
    const Bytes data = stream_input(300000);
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
    const Bytes data = stream_input(std::size_t(8) << 20);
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
    const Bytes data = stream_input(std::size_t(1) << 20);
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

// ---- decoding in pieces ----------------------------------------------------------------------

Bytes decompress_with(const Bytes& frame, std::size_t capacity, unsigned workers, std::size_t* result,
                      QUOR_customMem mem = {}) {
    Bytes out(capacity);
    *result = QUOR_decompress_advanced(out.data(), out.size(), frame.data(), frame.size(), workers, mem);
    if (!QUOR_isError(*result)) out.resize(*result);
    return out;
}

TEST(SplitDecoding, GivesTheContentBackForEveryWorkerCount) {
    for (int level : {-5, 1, 3, 6}) {
        SCOPED_TRACE(level);
        const Bytes data = mixed_input(std::size_t(5) << 20);
        StreamSetup s;
        s.level = level;
        s.workers = 4;
        s.flushes.at = {3000000, 3000100};
        const Encoded enc = compress_with(data, s);
        ASSERT_TRUE(enc.ok());
        // Frames back to back: with marks, without, with.
        Bytes frames = enc.frame;
        const Encoded plain = streamCompress(data, level);
        frames.insert(frames.end(), plain.frame.begin(), plain.frame.end());
        frames.insert(frames.end(), enc.frame.begin(), enc.frame.end());
        Bytes expected = data;
        expected.insert(expected.end(), data.begin(), data.end());
        expected.insert(expected.end(), data.begin(), data.end());
        for (unsigned workers : {0u, 1u, 2u, 8u}) {
            std::size_t r = 0;
            const Bytes out = decompress_with(frames, expected.size(), workers, &r);
            ASSERT_EQ(r, expected.size()) << workers << " workers: " << QUOR_getErrorName(r);
            EXPECT_TRUE(sameBytes(expected, out)) << workers << " workers";
        }
    }
}

TEST(SplitDecoding, MarkedFramesStreamThroughTinyWindows) {
    const Bytes data = mixed_input(std::size_t(3) << 20);
    for (int level : {1, 3}) {
        StreamSetup s;
        s.level = level;
        s.workers = 2;
        const Encoded enc = compress_with(data, s);
        ASSERT_TRUE(enc.ok());
        const Decoded dec = streamDecompress(enc.frame, Windows{1, 4099});
        EXPECT_TRUE(dec.complete()) << QUOR_getErrorName(dec.result);
        EXPECT_FALSE(dec.stranded);
        EXPECT_TRUE(sameBytes(data, dec.out));
    }
}

// A frame whose marked block refers to the content before it is invalid: decoding in pieces
// finds it, and so does decoding in order, which reads a marked block without history too.
// Built from a frame written with no workers, whose LZ4 blocks all refer to their history, by
// marking its second block.
TEST(SplitDecoding, AMarkThatLiesIsCaught) {
    const Bytes data = repetitiveText(std::size_t(1) << 20);
    const Encoded plain = streamCompress(data, -1, Windows{}, nullptr, data.size());
    ASSERT_TRUE(plain.ok());
    bool marks = true;
    const std::vector<ScannedBlock> blocks = scan_blocks(plain.frame, &marks);
    ASSERT_FALSE(marks);
    ASSERT_GE(blocks.size(), 2u);
    ASSERT_TRUE(blocks[1].compressed);
    Bytes lying = plain.frame;
    const std::size_t header_size = 4 + 1 + 1 + 3 + 1;
    ASSERT_TRUE(rewrite_block_size_byte(lying, static_cast<unsigned char>(lying[5] | 0x10), header_size));
    // The second block's decoded-size field: after the first block's 6 header bytes and payload,
    // and the second block's own 3-byte header.
    const unsigned first_field = lying[header_size] | lying[header_size + 1] << 8 | lying[header_size + 2] << 16;
    const std::size_t second = header_size + 6 + (first_field >> 3);
    lying[second + 3 + 2] |= 0x40;  // bit 22
    std::size_t in_order = 0, split = 0;
    decompress_with(lying, data.size(), 0, &in_order);
    EXPECT_EQ(QUOR_getErrorCode(in_order), QUOR_error_corrupt_block);
    decompress_with(lying, data.size(), 4, &split);
    EXPECT_EQ(QUOR_getErrorCode(split), QUOR_error_corrupt_block);
}

// A level-1 frame of the data written by two workers (so that it marks fresh starts), its size
// recorded.
Encoded split_frame(const Bytes& data) {
    StreamSetup s;
    s.level = 1;
    s.workers = 2;
    s.pledged = data.size();
    return compress_with(data, s);
}

// Damage anywhere gets the answer the in-order decoder gives.
TEST(SplitDecoding, DamageGetsTheInOrderAnswer) {
    const Bytes data = mixed_input(std::size_t(4) << 20);
    const Encoded enc = split_frame(data);
    ASSERT_TRUE(enc.ok());
    const std::size_t n = enc.frame.size();
    struct Damage {
        const char* what;
        std::size_t at;
        bool cut;  // the frame ends at `at`; else the byte there is flipped
    };
    const Damage cases[] = {
        {"cut in a block header", 13, true},   {"cut in the middle", n / 2, true},
        {"cut before the checksum", n - 4, true}, {"cut in the checksum", n - 2, true},
        {"payload near the start", 200, false},   {"payload in the middle", n / 2, false},
        {"payload near the end", n - 100, false},  {"the checksum", n - 1, false},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        Bytes damaged = enc.frame;
        if (d.cut)
            damaged.resize(d.at);
        else
            damaged[d.at] ^= 0x5A;
        for (std::size_t capacity : {data.size(), data.size() / 3}) {
            std::size_t in_order = 0, split = 0;
            decompress_with(damaged, capacity, 0, &in_order);
            decompress_with(damaged, capacity, 8, &split);
            EXPECT_TRUE(QUOR_isError(in_order));
            EXPECT_EQ(QUOR_getErrorCode(in_order), QUOR_getErrorCode(split)) << "capacity " << capacity;
        }
    }
}

// ---- one answer for every worker count ----------------------------------------------------------

Decoded stream_decompress_with(const Bytes& frame, unsigned workers) {
    QUOR_DStream* zds = QUOR_createDStream();
    EXPECT_EQ(QUOR_setDStreamNbWorkers(zds, workers), 0u);
    EXPECT_EQ(QUOR_initDStream(zds), 0u);
    Decoded dec = streamDecode(zds, frame.data(), frame.size(), Windows{});
    QUOR_freeDStream(zds);
    return dec;
}

// What every decoder says of a frame, one-shot and stream at each worker count: the error, or
// "decoded" and the bytes.
struct Answer {
    std::string how;
    std::string said;
    Bytes out;
};

std::vector<Answer> answers_for(const Bytes& frame, std::size_t capacity) {
    std::vector<Answer> answers;
    auto said = [](std::size_t r) { return QUOR_isError(r) ? std::string(QUOR_getErrorName(r)) : "decoded"; };
    for (unsigned workers : {0u, 1u, 2u, 8u}) {
        std::size_t r = 0;
        Bytes out = decompress_with(frame, capacity, workers, &r);
        answers.push_back({"one-shot, " + std::to_string(workers) + " workers", said(r), QUOR_isError(r) ? Bytes{} : out});
        const Decoded dec = stream_decompress_with(frame, workers);
        answers.push_back({"stream, " + std::to_string(workers) + " workers",
                           dec.complete() ? "decoded" : dec.failed() ? said(dec.result) : "unfinished",
                           dec.complete() ? dec.out : Bytes{}});
    }
    return answers;
}

void expect_one_answer(const std::vector<Answer>& answers) {
    for (const Answer& a : answers) {
        EXPECT_EQ(a.said, answers[0].said) << a.how << " against " << answers[0].how;
        EXPECT_TRUE(sameBytes(answers[0].out, a.out)) << a.how;
    }
}

// Where each block of a frame of several blocks lies: [start, end) with its headers, and its mark.
struct BlockSpan {
    std::size_t start, end;
    bool fresh, last;
};

std::vector<BlockSpan> block_spans(const Bytes& frame, std::size_t header_size) {
    std::vector<BlockSpan> spans;
    for (std::size_t pos = header_size;;) {
        const unsigned field = frame[pos] | frame[pos + 1] << 8 | frame[pos + 2] << 16;
        const bool compressed = ((field >> 1) & 3) == 1;
        const bool fresh = compressed && (frame[pos + 5] & 0x40) != 0;  // bit 22 of the decoded size
        const std::size_t end = pos + (compressed ? 6 : 3) + (field >> 3);
        spans.push_back({pos, end, fresh, (field & 1) != 0});
        pos = end;
        if (spans.back().last) return spans;
    }
}

// The frame with its blocks in this order (indices into spans); the last block stays last.
Bytes with_blocks(const Bytes& frame, const std::vector<BlockSpan>& spans, const std::vector<std::size_t>& order) {
    Bytes out(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(spans[0].start));
    for (std::size_t i : order)
        out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(spans[i].start),
                   frame.begin() + static_cast<std::ptrdiff_t>(spans[i].end));
    out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(spans.back().start), frame.end());
    return out;
}

// A frame whose unmarked blocks refer back past a fresh start is invalid. Decoded in order it
// used to decode (with the content before the mark as history) or fail on its checksum or size,
// while the split decoders refused it as a corrupt block: the answer depended on the worker count.
TEST(SplitDecoding, RegressionBlocksReferringBeforeAMarkGetOneAnswerForEveryWorkerCount) {
    // 1 KiB deflate blocks; its third block, unmarked, refers to the first, before the second's mark.
    const Bytes found = {
        0x28, 0xb5, 0x2f, 0xfd, 0x01, 0x10, 0x7d, 0x92, 0x00, 0x00, 0x40, 0x00, 0x40, 0x8f, 0x61, 0x62, 0x63, 0x64, 0x65,
        0x66, 0x67, 0x68, 0x08, 0x00, 0x20, 0x50, 0x64, 0x65, 0x66, 0x67, 0x68, 0x92, 0x00, 0x00, 0x40, 0x00, 0x40, 0x8f,
        0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x08, 0x00, 0x20, 0x50, 0x33, 0x34, 0x35, 0x36, 0x37, 0x6b, 0x00,
        0x00, 0x40, 0x00, 0x00, 0x04, 0x48, 0x00, 0x0f, 0x08, 0x00, 0x20, 0x50, 0x64, 0x65, 0x66, 0x67, 0x68};
    {
        SCOPED_TRACE("the frame found");
        const std::vector<Answer> answers = answers_for(found, 1000);
        EXPECT_EQ(answers[0].said, QUOR_getErrorName(quor::errorResult(QUOR_error_corrupt_block)));
        expect_one_answer(answers);
    }
    // Frames written with workers (a mark every MiB) in 1 KiB blocks, with their blocks dropped
    // or swapped around a mark. The content, text, repeats every 4 KiB, so that the blocks after
    // the first few of each piece refer 4 KiB back.
    const Bytes chunk = mixed_input(4096, 3);
    Bytes data;
    while (data.size() < 2200000) data.insert(data.end(), chunk.begin(), chunk.end());
    for (int level : {-1, 1}) {
        SCOPED_TRACE(level);
        QUOR_CStream* zcs = QUOR_createCStream();
        ASSERT_EQ(QUOR_setNbWorkers(zcs, 2), 0u);
        QUOR_parameters params = QUOR_getParams(level, QUOR_CONTENTSIZE_UNKNOWN, 0);
        params.blockLog = 10;
        ASSERT_EQ(QUOR_initCStream_advanced(zcs, nullptr, 0, params, QUOR_CONTENTSIZE_UNKNOWN), 0u);
        const Encoded enc = streamFrame(zcs, data, Windows{1 << 20, 1 << 20});
        QUOR_freeCStream(zcs);
        ASSERT_TRUE(enc.ok());
        ASSERT_TRUE(enc.frame[5] & 0x10);
        const std::vector<BlockSpan> spans = block_spans(enc.frame, 4 + 1 + 1 + 1);
        std::vector<std::size_t> in_order(spans.size() - 1);
        for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
        std::size_t mutations = 0;
        for (std::size_t m = 1; m + 2 < spans.size(); ++m) {
            if (!spans[m].fresh || spans[m + 1].fresh) continue;
            std::vector<std::vector<std::size_t>> orders;
            for (std::size_t drop : {m - 1, m}) {  // the marked block, or the one before
                orders.push_back(in_order);
                orders.back().erase(orders.back().begin() + static_cast<std::ptrdiff_t>(drop));
            }
            for (std::size_t at : {m - 1, m}) {  // swapped with the block before, or after
                orders.push_back(in_order);
                std::swap(orders.back()[at], orders.back()[at + 1]);
            }
            for (const auto& order : orders) {
                SCOPED_TRACE("mutation " + std::to_string(mutations++) + " near block " + std::to_string(m));
                expect_one_answer(answers_for(with_blocks(enc.frame, spans, order), data.size()));
            }
        }
        EXPECT_GT(mutations, 7u);
    }
}

// Faults in the block headers of a later piece, or in its place in the frame, are caught by the
// one block reader every decoder uses: the same error from the one-shot and the stream decoder,
// split or not, and nothing decoded past what the in-order decoder gives.
TEST(SplitDecoding, BlockFaultsInALaterPieceGetOneAnswerForEveryWorkerCount) {
    const Bytes data = mixed_input(std::size_t(7) << 19);
    const Encoded enc = split_frame(data);
    ASSERT_TRUE(enc.ok());
    std::size_t header_size = 6;  // magic, descriptor, block size, then the content size
    while (enc.frame[header_size] & 0x80) ++header_size;
    header_size += 2;  // its last byte, the header checksum
    const std::vector<BlockSpan> spans = block_spans(enc.frame, header_size);
    std::vector<std::size_t> marks;
    for (std::size_t i = 1; i + 1 < spans.size(); ++i)
        if (spans[i].fresh) marks.push_back(i);
    ASSERT_GE(marks.size(), 2u);
    const std::size_t first = marks[0], second = marks[1];  // the second piece is [first, second)
    std::vector<std::size_t> in_order(spans.size() - 1);
    for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
    std::vector<std::size_t> dropped = in_order, repeated = in_order;
    dropped.erase(dropped.begin() + static_cast<std::ptrdiff_t>(first), dropped.begin() + static_cast<std::ptrdiff_t>(second));
    repeated.insert(repeated.begin() + static_cast<std::ptrdiff_t>(second), in_order.begin() + static_cast<std::ptrdiff_t>(first),
                    in_order.begin() + static_cast<std::ptrdiff_t>(second));
    // A byte of the decoded-size field (offset 3 to 5 in a compressed block's header) of a block
    // inside the second piece, set to its value with `bits` or'ed in.
    auto with_field_bits = [&](std::size_t block, std::size_t offset, unsigned char bits) {
        Bytes f = enc.frame;
        f[spans[block].start + offset] |= bits;
        return f;
    };
    const std::size_t inside = first + 1;
    ASSERT_LT(inside, second);
    const struct {
        const char* what;
        Bytes frame;
        QUOR_ErrorCode error;
    } cases[] = {
        {"a piece dropped: less content than recorded", with_blocks(enc.frame, spans, dropped), QUOR_error_content_size},
        {"a piece repeated: more content than recorded", with_blocks(enc.frame, spans, repeated), QUOR_error_content_size},
        {"the reserved bit of a decoded size", with_field_bits(inside, 5, 0x80), QUOR_error_corrupt_block},
        {"a fresh start that goes on with the stream before it", with_field_bits(first, 5, 0x20), QUOR_error_corrupt_block},
        {"a decoded size above the block size", with_field_bits(inside, 5, 0x10), QUOR_error_corrupt_block},
        {"block type 3", with_field_bits(inside, 0, 0x06), QUOR_error_corrupt_block},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Answer> answers = answers_for(c.frame, 2 * data.size());
        EXPECT_EQ(answers[0].said, QUOR_getErrorName(quor::errorResult(c.error)));
        expect_one_answer(answers);
    }
}

TEST(SplitDecoding, RefusedAllocationsFailCleanly) {
    const Bytes data = mixed_input(std::size_t(3) << 20);
    StreamSetup s;
    s.level = 3;
    s.workers = 2;
    const Encoded enc = compress_with(data, s);
    ASSERT_TRUE(enc.ok());
    for (long at = 0;; ++at) {
        CountingAllocator allocator;
        allocator.failAt = at;
        std::size_t r = 0;
        const Bytes out = decompress_with(enc.frame, data.size(), 4, &r, allocator.mem());
        EXPECT_EQ(allocator.liveBlocks(), 0u);
        if (!allocator.failureInjected) {
            EXPECT_TRUE(sameBytes(data, out));
            break;
        }
        EXPECT_EQ(QUOR_getErrorCode(r), QUOR_error_memory_allocation) << "refusal " << at;
    }
}

// ---- bounded memory --------------------------------------------------------------------------

// An LZ4 frame of `pieces` marked blocks of 64 bytes each, no checksum: a piece a block, about
// 15 frame bytes each.
Bytes frame_of_tiny_pieces(std::size_t pieces) {
    const Bytes content(64, 'a');
    Bytes single(QUOR_compressBound(content.size()));
    single.resize(QUOR_compress(single.data(), single.size(), content.data(), content.size(), -1));
    // Magic, descriptor (LZ4, one block), content size 64, checksum byte, compressed size.
    EXPECT_EQ(single[4] & 0x07, QUOR_METHOD_LZ4 | 0x04) << "stored: not a compressed block";
    const Bytes payload(single.begin() + 8, single.end() - 4);  // (the frame's content checksum off)
    EXPECT_EQ(payload.size(), single[7]);
    Bytes frame = frameHeader(quor_descriptor::kLz4, {0x10});  // 1 KiB blocks, F
    for (std::size_t i = 0; i < pieces; ++i) {
        const unsigned field = (i + 1 == pieces ? 1u : 0u) | 1u << 1 | static_cast<unsigned>(payload.size()) << 3;
        const unsigned decoded = static_cast<unsigned>(content.size()) | 1u << 22;
        for (unsigned v : {field, decoded})
            for (int b = 0; b < 3; ++b) frame.push_back(static_cast<unsigned char>(v >> (8 * b)));
        frame.insert(frame.end(), payload.begin(), payload.end());
    }
    return frame;
}

// Refuses any one request above `cap` bytes.
struct CappedAllocator {
    std::size_t cap;
    QUOR_customMem mem() {
        return {[](void* opaque, std::size_t size) {
                    return size > static_cast<CappedAllocator*>(opaque)->cap ? nullptr : std::malloc(size == 0 ? 1 : size);
                },
                [](void*, void* address) { std::free(address); }, this};
    }
};

// The split one-shot decoder used to hold a record for every piece of the frame at once: 40
// bytes a piece, 305 MiB for a hostile 88 MB frame of 8 million pieces, and an allocation
// refused where decoding in order needs none. Now it holds a bounded batch of them.
TEST(WorkerMemory, RegressionSplitDecodingHoldsBoundedMemoryWhateverThePieceCount) {
    const std::size_t pieces = 150000;  // 6 MB of records at once, before
    const Bytes frame = frame_of_tiny_pieces(pieces);
    const std::size_t size = pieces * 64;
    std::size_t in_order = 0;
    const Bytes expected = decompress_with(frame, size, 0, &in_order);
    ASSERT_EQ(in_order, size) << QUOR_getErrorName(in_order);
    for (unsigned workers : {2u, 8u}) {
        SCOPED_TRACE(workers);
        CountingAllocator counting;
        std::size_t r = 0;
        EXPECT_TRUE(sameBytes(expected, decompress_with(frame, size, workers, &r, counting.mem())));
        EXPECT_EQ(r, size) << QUOR_getErrorName(r);
        EXPECT_LE(counting.peakBytes, std::size_t(1) << 20);
        // An allocator that refuses large requests gets the in-order answer.
        CappedAllocator capped{std::size_t(2) << 20};
        EXPECT_TRUE(sameBytes(expected, decompress_with(frame, size, workers, &r, capped.mem())));
        EXPECT_EQ(r, size) << QUOR_getErrorName(r);
    }
}

}  // namespace
