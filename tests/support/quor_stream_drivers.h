// Streaming drivers for the libquor tests: they feed the codec through input and output windows
// of any size while checking the promises the zlib layer builds on, plus the one-shot calls and
// a byte comparison that says where two results part.
#pragma once

#include <gtest/gtest.h>
#include <quor.h>

#include "support/samples.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// How a stream is fed: the largest input and output window of each call.
struct Windows {
    std::size_t in = 1 << 16;
    std::size_t out = 1 << 16;
};

inline std::string describe(const Windows& w) {
    return "in " + std::to_string(w.in) + " out " + std::to_string(w.out);
}

struct Encoded {
    std::size_t error = 0;  // the first error code returned, 0 when none
    Bytes frame;
    bool ok() const { return error == 0; }
};

// Flushes after these input sizes; afterFlush sees the bytes written so far and the input
// given so far once each flush has completed.
struct FlushPlan {
    std::vector<std::size_t> at;
    std::function<void(const Bytes& written, std::size_t given)> afterFlush;
};

// Streams `data` into one frame on an initialised stream, through the given windows, checking
// on every call that a call which leaves output room and writes nothing has taken all its input,
// and that QUOR_flushStream and QUOR_endStream do not report more to write, again and again,
// while writing nothing into the room they have.
inline Encoded streamFrame(QUOR_CStream* zcs, const Bytes& data, Windows w, const FlushPlan& flushes = {}) {
    Encoded enc;
    std::size_t given = 0;
    // Records the first error: a code the library returned, or 1 for a fault found here.
    auto failed = [&](std::size_t r) {
        if (QUOR_isError(r) && enc.error == 0) enc.error = r;
        return enc.error != 0;
    };
    Bytes window(w.out);
    const std::size_t runaway = 2 * data.size() + (std::size_t(1) << 20);
    auto write_window = [&](auto call) -> std::size_t {
        QUOR_outBuffer out{window.data(), window.size(), 0};
        std::size_t r = call(out);
        EXPECT_LE(out.pos, out.size);
        enc.frame.insert(enc.frame.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(std::min(out.pos, out.size)));
        if (enc.frame.size() > runaway && enc.error == 0) {
            ADD_FAILURE() << "the frame grows without end";
            enc.error = 1;
        }
        return r;
    };
    // Calls a flush or end until it reports nothing left; false on an error or a stall.
    auto drain = [&](auto call, const char* name) {
        for (int idle = 0;;) {
            std::size_t before = enc.frame.size();
            std::size_t r = write_window(call);
            if (failed(r)) return false;
            if (r == 0) return true;
            idle = enc.frame.size() == before ? idle + 1 : 0;
            if (idle == 2) {
                ADD_FAILURE() << name << " keeps reporting more to write but writes none";
                enc.error = 1;
                return false;
            }
        }
    };
    std::size_t next_flush = 0;
    while (given < data.size() || next_flush < flushes.at.size()) {
        std::size_t stop = next_flush < flushes.at.size() ? std::min(flushes.at[next_flush], data.size()) : data.size();
        while (given < stop) {
            std::size_t chunk = std::min(w.in, stop - given);
            QUOR_inBuffer in{data.data() + given, chunk, 0};
            std::size_t produced = 0;
            std::size_t r = write_window([&](QUOR_outBuffer& out) {
                std::size_t res = QUOR_compressStream(zcs, &out, &in);
                produced = out.pos;
                return res;
            });
            if (failed(r)) return enc;
            EXPECT_LE(in.pos, in.size);
            if (produced == 0 && in.pos != in.size) {
                ADD_FAILURE() << "compressStream left output room, wrote nothing and kept input";
                enc.error = 1;
                return enc;
            }
            given += in.pos;
        }
        if (next_flush < flushes.at.size()) {
            ++next_flush;
            if (!drain([&](QUOR_outBuffer& out) { return QUOR_flushStream(zcs, &out); }, "flushStream")) return enc;
            if (flushes.afterFlush) flushes.afterFlush(enc.frame, given);
        }
    }
    drain([&](QUOR_outBuffer& out) { return QUOR_endStream(zcs, &out); }, "endStream");
    return enc;
}

// Compresses `data` into one frame with a stream of its own.
inline Encoded streamCompress(const Bytes& data, int level, Windows w = {}, const Bytes* dict = nullptr,
                               unsigned long long pledged = QUOR_CONTENTSIZE_UNKNOWN,
                               const FlushPlan& flushes = {}) {
    QUOR_CStream* zcs = QUOR_createCStream();
    if (zcs == nullptr) {
        ADD_FAILURE() << "QUOR_createCStream failed";
        return {1, {}};
    }
    QUOR_parameters params = QUOR_getParams(level, pledged, dict ? dict->size() : 0);
    Encoded enc;
    std::size_t r = QUOR_initCStream_advanced(zcs, dict ? dict->data() : nullptr, dict ? dict->size() : 0, params, pledged);
    if (QUOR_isError(r))
        enc.error = r;
    else
        enc = streamFrame(zcs, data, w, flushes);
    QUOR_freeCStream(zcs);
    return enc;
}

struct Decoded {
    std::size_t result = 0;  // last return: 0 when the frame is complete, else a hint or an error
    Bytes out;
    std::size_t consumed = 0;  // input bytes taken
    bool stuck = false;        // a call with input and output room did nothing
    // A call took all the input it was given while decoded bytes, or the frame's end, still
    // waited: a caller that stops calling once its input is used up (as the zlib layer does)
    // would never see them.
    bool stranded = false;
    bool complete() const { return result == 0 && !stuck; }
    bool failed() const { return QUOR_isError(result) != 0; }
};

// Decodes one frame from src on an initialised stream through the given windows, up to the
// frame's end (QUOR_decompressStream returns 0), an error, or the end of the input. After every
// call that took all its input it makes one call with no input: output (or the frame's end)
// from that call marks the decoding as stranded. Once all the input is taken it goes on calling
// with no input while output appears.
inline Decoded streamDecode(QUOR_DStream* zds, const unsigned char* src, std::size_t size, Windows w,
                             std::size_t max_output = std::size_t(1) << 28) {
    Decoded dec;
    Bytes window(w.out);
    // One call with `chunk` bytes of input; false when decoding is over (or broken).
    auto step = [&](std::size_t chunk, QUOR_inBuffer& in, QUOR_outBuffer& out) {
        in = {src + dec.consumed, chunk, 0};
        out = {window.data(), window.size(), 0};
        dec.result = QUOR_decompressStream(zds, &out, &in);
        if (in.pos > in.size || out.pos > out.size) {
            ADD_FAILURE() << "decompressStream advanced a cursor past its size";
            dec.stuck = true;
            return false;
        }
        dec.out.insert(dec.out.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(out.pos));
        dec.consumed += in.pos;
        return !QUOR_isError(dec.result) && dec.result != 0;
    };
    for (;;) {
        std::size_t chunk = std::min(w.in, size - dec.consumed);
        QUOR_inBuffer in;
        QUOR_outBuffer out;
        if (!step(chunk, in, out)) return dec;
        if (chunk > 0 && in.pos == chunk) {
            QUOR_inBuffer probe_in;
            QUOR_outBuffer probe_out;
            bool more = step(0, probe_in, probe_out);
            if (probe_out.pos > 0 || dec.result == 0) dec.stranded = true;
            if (!more) return dec;
        } else if (in.pos == 0 && out.pos == 0) {
            // No progress: fine only when there is no input left to give.
            dec.stuck = chunk > 0;
            return dec;
        }
        if (dec.out.size() > max_output) return dec;
    }
}

inline Decoded streamDecompress(const Bytes& frame, Windows w = {}, const Bytes* dict = nullptr) {
    QUOR_DStream* zds = QUOR_createDStream();
    if (zds == nullptr) {
        ADD_FAILURE() << "QUOR_createDStream failed";
        return {};
    }
    std::size_t r = dict ? QUOR_initDStream_usingDict(zds, dict->data(), dict->size()) : QUOR_initDStream(zds);
    Decoded dec;
    if (QUOR_isError(r))
        dec.result = r;
    else
        dec = streamDecode(zds, frame.data(), frame.size(), w);
    QUOR_freeDStream(zds);
    return dec;
}

inline Encoded oneShotCompress(const Bytes& data, int level) {
    Encoded enc;
    enc.frame.resize(QUOR_compressBound(data.size()));
    std::size_t r = QUOR_compress(enc.frame.data(), enc.frame.size(), data.data(), data.size(), level);
    if (QUOR_isError(r)) {
        enc.error = r;
        enc.frame.clear();
    } else {
        enc.frame.resize(r);
    }
    return enc;
}

// Decodes every frame of src with QUOR_decompress into exactly `capacity` bytes; an error
// leaves `result` holding it.
struct OneShot {
    std::size_t result;
    Bytes out;
};
inline OneShot oneShotDecompress(const Bytes& src, std::size_t capacity) {
    OneShot d{0, Bytes(capacity)};
    d.result = QUOR_decompress(d.out.data(), d.out.size(), src.data(), src.size());
    if (!QUOR_isError(d.result)) d.out.resize(std::min(d.result, capacity));
    return d;
}

// Compares two byte strings, saying where they part rather than printing megabytes.
inline ::testing::AssertionResult sameBytes(const Bytes& expected, const Bytes& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    auto diff = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got " << actual.size()
                                         << ", first difference at " << (diff.first - expected.begin());
}

}  // namespace testing_support
