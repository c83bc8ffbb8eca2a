// Round trip through z_deflate and z_inflate: data, level, flushes and window sizes chosen by
// the fuzzer, with the compression switch on (QUOR frames) or off (zlib, gzip or raw deflate).
// Whatever the choices, decoding what was written gives back exactly what was given, the
// stream counters agree with what each call took and wrote, and a QUOR frame is no larger than
// deflateBound of its input plus what libquor documents for each flush.
//
// Input: six bytes of settings, then chunks. A chunk is a control byte (its low two bits the
// flush that ends the chunk: none, sync, partial, or finish, which ends the frame; the rest a
// repeat count), a length byte and that many data bytes, repeated as asked, so that short inputs
// still make frames of several blocks.
#include <klex.h>

#include "support/check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kStreamSize = static_cast<int>(sizeof(z_stream));
// Content is capped at 4096 times the smallest window, so that a run takes at most a few
// thousand calls per window byte and the fuzzer stays fast.
constexpr size_t kMaxContent = size_t{1} << 18;
constexpr size_t kWindows[8] = {1, 2, 7, 64, 500, 4096, 65536, size_t{1} << 21};
constexpr int kFlushes[4] = {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_PARTIAL_FLUSH, Z_FINISH};
constexpr int kWindowBits[4] = {15, 31, -15, 15};

struct Settings {
    bool quor;
    int windowBits;
    int level;
    size_t deflate_in, deflate_out, inflate_in, inflate_out;
};

// One piece of the plan: data to give, then the flush that follows it.
struct Chunk {
    Bytes data;
    int flush;
};

// Runs deflate until the chunk is taken and its flush done; appends what was written.
void deflate_chunk(z_stream& strm, const Settings& s, const Chunk& chunk, Bytes& out, size_t& frame_in,
                   size_t& frame_out) {
    // zlib repeats its flush marker while a sync or partial flush meets less than 7 bytes of
    // room (as zlib.h says), so zlib's flushing calls get a little more; QUOR streams get what
    // was chosen.
    Bytes window(std::max<size_t>(s.deflate_out, 16));
    size_t pos = 0;
    for (int calls = 0;; ++calls) {
        CHECK(calls < 10000000);
        const size_t give = std::min(s.deflate_in, chunk.data.size() - pos);
        const bool last_piece = pos + give == chunk.data.size();
        const int flush = last_piece ? chunk.flush : Z_NO_FLUSH;
        strm.next_in = const_cast<Bytef*>(chunk.data.data() + pos);
        strm.avail_in = static_cast<uInt>(give);
        const size_t room = !s.quor && (flush == Z_SYNC_FLUSH || flush == Z_PARTIAL_FLUSH) ? window.size()
                                                                                           : s.deflate_out;
        strm.next_out = window.data();
        strm.avail_out = static_cast<uInt>(room);
        const uLong total_in = strm.total_in, total_out = strm.total_out;
        const int status = deflate(&strm, flush);
        const size_t took = give - strm.avail_in, wrote = room - strm.avail_out;
        // Z_BUF_ERROR says no progress was possible; zlib may say so after writing what it held.
        CHECK(status == Z_OK || status == Z_STREAM_END ||
              (status == Z_BUF_ERROR && (!s.quor || (took == 0 && wrote == 0))));
        CHECK(strm.total_in - total_in == took && strm.total_out - total_out == wrote);
        CHECK(strm.next_in == chunk.data.data() + pos + took && strm.next_out == window.data() + wrote);
        out.insert(out.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(wrote));
        pos += took;
        frame_in += took;
        frame_out += wrote;
        if (!last_piece || strm.avail_in > 0) continue;
        if (flush == Z_FINISH) {
            if (status == Z_STREAM_END) return;
        } else if (flush == Z_NO_FLUSH || strm.avail_out > 0) {
            return;  // a flush is complete once a call leaves output room
        }
    }
}

// Decodes every frame or member, one after the other on one record.
Bytes inflate_all(const Settings& s, const Bytes& compressed, size_t frames) {
    z_stream strm{};
    CHECK(inflateInit2_(&strm, s.windowBits, ZLIB_VERSION, kStreamSize) == Z_OK);
    Bytes out, window(s.inflate_out);
    size_t pos = 0, ended = 0;
    for (int idle = 0; ended < frames;) {
        const size_t give = std::min(s.inflate_in, compressed.size() - pos);
        strm.next_in = const_cast<Bytef*>(compressed.data() + pos);
        strm.avail_in = static_cast<uInt>(give);
        strm.next_out = window.data();
        strm.avail_out = static_cast<uInt>(window.size());
        const int status = inflate(&strm, Z_NO_FLUSH);
        const size_t took = give - strm.avail_in, wrote = window.size() - strm.avail_out;
        out.insert(out.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(wrote));
        pos += took;
        if (status == Z_STREAM_END) {
            if (++ended < frames) CHECK(inflateReset(&strm) == Z_OK);
            continue;
        }
        CHECK(status == Z_OK || status == Z_BUF_ERROR);
        idle = took + wrote == 0 ? idle + 1 : 0;
        CHECK(idle < 3);  // the data is complete: a call always makes progress
    }
    CHECK(pos == compressed.size());
    CHECK(inflateEnd(&strm) == Z_OK);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const bool quor = (data[0] & 1) != 0;

    // zlib's levels -1..9; on the QUOR side also the LZ4 accelerations below 0, down to -10.
    const int level = quor ? data[1] % 20 - 10 : data[1] % 11 - 1;
    const Settings s{quor,                  kWindowBits[(data[0] >> 1) & 3], level,
                     kWindows[data[2] & 7], kWindows[data[3] & 7],          kWindows[data[4] & 7],
                     kWindows[data[5] & 7]};
    const size_t max_content = std::min(
        kMaxContent, 4096 * std::min({s.deflate_in, s.deflate_out, s.inflate_in, s.inflate_out}));
    std::vector<Chunk> plan;
    size_t content = 0;
    for (size_t pos = 6; pos + 2 <= size && content < max_content;) {
        const unsigned control = data[pos], length = std::min<size_t>(data[pos + 1], size - pos - 2);
        const size_t repeat = 1 + (control >> 2) * (control >> 2);  // up to 3970 copies
        Chunk chunk{Bytes(), kFlushes[control & 3]};
        for (size_t i = 0; i < repeat && content + chunk.data.size() + length <= max_content; ++i) {
            chunk.data.insert(chunk.data.end(), data + pos + 2, data + pos + 2 + length);
        }
        content += chunk.data.size();
        plan.push_back(std::move(chunk));
        pos += 2 + length;
    }
    if (plan.empty() || plan.back().flush != Z_FINISH) plan.push_back(Chunk{Bytes(), Z_FINISH});

    KLEX_useQUORcompression(s.quor);
    z_stream strm{};
    CHECK(deflateInit2_(&strm, s.level, Z_DEFLATED, s.windowBits, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                        kStreamSize) == Z_OK);
    Bytes compressed, expected;
    size_t frames = 0, frame_in = 0, frame_out = 0, frame_start = 0, flushes = 0;
    for (const Chunk& chunk : plan) {
        deflate_chunk(strm, s, chunk, compressed, frame_in, frame_out);
        expected.insert(expected.end(), chunk.data.begin(), chunk.data.end());
        if (chunk.flush == Z_SYNC_FLUSH || chunk.flush == Z_PARTIAL_FLUSH) ++flushes;
        if (chunk.flush != Z_FINISH) continue;
        // Each flush that emits a block adds up to 6 bytes, the first up to 5 more when the frame
        // would have been a single block, and an end right after a flush a 3-byte end mark.
        if (s.quor) {
            CHECK(frame_out <= deflateBound(&strm, frame_in) + 6 * flushes + (flushes > 0 ? 5 + 3 : 0));
        }
        flushes = 0;
        // The frame is complete: its totals are what it took and wrote, and QUOR frames begin
        // with the magic number.
        CHECK(strm.total_in == frame_in && strm.total_out == frame_out);
        CHECK(!s.quor || (frame_out >= 4 && compressed[frame_start] == 0x28 && compressed[frame_start + 1] == 0xB5 &&
                          compressed[frame_start + 2] == 0x2F && compressed[frame_start + 3] == 0xFD));
        ++frames;
        frame_in = frame_out = 0;
        frame_start = compressed.size();
        CHECK(deflateReset(&strm) == Z_OK);
    }
    CHECK(deflateEnd(&strm) == Z_OK);
    KLEX_useQUORcompression(1);

    CHECK(inflate_all(s, compressed, frames) == expected);
    return 0;
}
