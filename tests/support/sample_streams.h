// Streams shared by the stream tests: a zero-filled z_stream, a QUOR frame written by libklex,
// and data compressed by the system zlib itself.
#pragma once

#include <gtest/gtest.h>
#include <klex.h>

#include "support/samples.h"
#include "support/system_zlib.h"

#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

inline z_stream zeroedStream() {
    z_stream strm;
    std::memset(&strm, 0, sizeof strm);
    return strm;
}

// Points the stream's input at the first `inputSize` bytes of `input` and its output at all of
// `output`.
inline void offer(z_stream& strm, const Bytes& input, size_t inputSize, Bytes& output) {
    strm.next_in = const_cast<Bytef*>(input.data());
    strm.avail_in = static_cast<uInt>(inputSize);
    strm.next_out = output.data();
    strm.avail_out = static_cast<uInt>(output.size());
}

// One QUOR frame of `data`, written by z_compress with QUOR compression on.
inline Bytes quorFrame(const Bytes& data) {
    Bytes out(z_compressBound(data.size()));
    uLongf size = out.size();
    EXPECT_EQ(z_compress(out.data(), &size, data.data(), data.size()), Z_OK);
    out.resize(size);
    return out;
}

// `data` compressed by the system zlib (windowBits 9..15: zlib, -9..-15: raw deflate, +16: gzip).
inline Bytes zlibCompressed(const Bytes& data, int windowBits, int level = 6) {
    z_stream strm = zeroedStream();
    EXPECT_EQ(SYSTEM_ZLIB(deflateInit2_)(&strm, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                                         static_cast<int>(sizeof strm)),
              Z_OK);
    Bytes out(SYSTEM_ZLIB(deflateBound)(&strm, data.size()));
    offer(strm, data, data.size(), out);
    EXPECT_EQ(SYSTEM_ZLIB(deflate)(&strm, Z_FINISH), Z_STREAM_END);
    out.resize(strm.total_out);
    SYSTEM_ZLIB(deflateEnd)(&strm);
    return out;
}

}  // namespace testing_support
