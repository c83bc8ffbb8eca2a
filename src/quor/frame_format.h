// The QUOR frame layout (docs/frame-format.md): header, block headers and their fields.
#pragma once
#include <quor.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quor {

constexpr unsigned kMinBlockLog = 10;
constexpr unsigned kMaxBlockLog = 20;
constexpr size_t kMaxBlockSize = size_t{1} << kMaxBlockLog;

// The least log such that 2^log >= value (0 for 0 and 1).
constexpr unsigned ceilLog2(unsigned long long value) {
    return value <= 1 ? 0 : static_cast<unsigned>(std::bit_width(value - 1));
}
// The block log of the smallest block (kMinBlockLog at least) that holds `size` bytes.
constexpr unsigned blockLogFor(unsigned long long size) {
    const unsigned log = ceilLog2(size);
    return log < kMinBlockLog ? kMinBlockLog : log;
}

constexpr size_t kBlockHeaderSize = 3;
constexpr size_t kDecodedSizeFieldSize = 3;  // follows the header of a compressed block
constexpr size_t kChecksumSize = 4;
constexpr size_t kMaxVarintSize = 10;
// History a block may refer to, per method (0 for stored frames).
constexpr size_t kLz4History = 64 * 1024;
constexpr size_t kDeflateHistory = 32 * 1024;

// (LZMA2 keeps its history in liblzma's own dictionary.)
inline size_t historyOf(unsigned method) {
    return method == QUOR_METHOD_LZ4 ? kLz4History : method == QUOR_METHOD_DEFLATE ? kDeflateHistory : 0;
}

// LZMA2 dictionary sizes a frame may record: 4 KiB (liblzma's least) .. 64 MiB, powers of two.
constexpr unsigned kMinLzma2DictLog = 12;
constexpr unsigned kMaxLzma2DictLog = 26;

// Largest payload of an LZMA2 block of n content bytes. Such a block is never stored raw (that
// would break the LZMA2 stream), so it may exceed its content: LZMA2 keeps a chunk that does not
// shrink as an uncompressed chunk (3 header bytes for up to 64 KiB) and writes a compressed one
// (at most 6 header bytes) only when it is smaller than its content, and liblzma's chunks other
// than the last one of a block hold about 60 KiB or more.
constexpr size_t lzma2PayloadBound(size_t n) { return n + (n >> 12) + 32; }

enum BlockType : unsigned { kRawBlock = 0, kCompressedBlock = 1 };

struct FrameHeader {
    unsigned method = QUOR_METHOD_STORED;
    bool singleBlock = false;      // one block, no block headers; the content size is its size
    bool hasContentSize = false;
    unsigned long long contentSize = 0;
    bool hasDictId = false;
    uint32_t dictId = 0;
    bool hasChecksum = true;
    unsigned blockLog = 0;         // frames of several blocks only
    unsigned dictLog = 0;          // LZMA2 frames only: log2 of the LZMA2 dictionary size
    bool marksFreshStarts = false; // frames of several blocks: compressed blocks may carry F
    size_t headerSize = 0;         // set by parseFrameHeader()

    size_t blockSizeMax() const {
        return singleBlock ? static_cast<size_t>(contentSize) : size_t{1} << blockLog;
    }
    // Largest payload of one block.
    size_t payloadSizeMax() const {
        return method == QUOR_METHOD_LZMA2 && !singleBlock ? lzma2PayloadBound(blockSizeMax()) : blockSizeMax();
    }
};

struct BlockHeader {
    bool last = false;
    BlockType type = kRawBlock;
    size_t payloadSize = 0;  // bytes after the header
    size_t decodedSize = 0;  // content bytes the block holds
    bool continuesStream = false;  // deflate: goes on with the previous block's deflate stream
    // A decoder may begin here afresh: neither this block nor any later one refers to the
    // content (or dictionary) before it.
    bool freshStart = false;
};

// The one block of a stored single-block frame: the content, with no header.
inline BlockHeader storedSingleBlock(const FrameHeader& frame) {
    BlockHeader block;
    block.last = true;
    block.payloadSize = block.decodedSize = static_cast<size_t>(frame.contentSize);
    return block;
}

inline void writeLE32(uint8_t* dst, uint32_t value) {
    for (int i = 0; i < 4; ++i) dst[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint32_t readLE32(const uint8_t* src) {
    return uint32_t{src[0]} | uint32_t{src[1]} << 8 | uint32_t{src[2]} << 16 | uint32_t{src[3]} << 24;
}
inline uint32_t readLE24(const uint8_t* src) { return uint32_t{src[0]} | uint32_t{src[1]} << 8 | uint32_t{src[2]} << 16; }

// Unsigned LEB128: seven bits a byte, low bits first, the top bit set on every byte but the last.
inline size_t varintSize(uint64_t value) {
    size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}
size_t writeVarint(uint8_t* dst, uint64_t value);
// Reads a varint from src[0..size): returns its length, 0 when it continues past size, or an
// error (QUOR_error_unsupported_frame) for a non-minimal or over-long encoding.
size_t readVarint(const uint8_t* src, size_t size, uint64_t& value);

// True when a frame descriptor (the byte after the magic number) records a dictionary id.
bool descriptorRecordsDict(uint8_t descriptor);

// Writes the header (at most QUOR_FRAMEHEADERSIZE_MAX bytes); returns its size.
size_t writeFrameHeader(uint8_t* dst, const FrameHeader& header);
// The size writeFrameHeader() writes for this header.
size_t frameHeaderSize(const FrameHeader& header);

// Parses a header at src[0..size). Returns its size when complete, 0 when more bytes are
// needed (*needed: how many at least), or an error. Checks every field, reserved bit and the
// header checksum; does not check the dictionary or the memory it implies.
size_t parseFrameHeader(const uint8_t* src, size_t size, FrameHeader& header, size_t* needed);

// Writes a block header (and the decoded-size field of a compressed block); returns its size.
size_t writeBlockHeader(uint8_t* dst, bool last, BlockType type, size_t payloadSize, size_t decodedSize,
                        bool continuesStream = false, bool freshStart = false);
// Parses the header of a block of a multi-block frame, like parseFrameHeader().
size_t parseBlockHeader(const uint8_t* src, size_t size, const FrameHeader& frame, BlockHeader& block, size_t* needed);
// Parses the compressed size that precedes the block of a single-block frame of a compressing
// method, like parseFrameHeader(). (A stored single-block frame has nothing there.)
size_t parseSingleBlockPrefix(const uint8_t* src, size_t size, const FrameHeader& frame, BlockHeader& block,
                              size_t* needed);

// ---- what compressors write ----
// A single-block frame holds its content compressed only when that makes the frame smaller
// than the stored frame of the same content, whose header records no dictionary (it needs none)
// and no method fields. `compressed` below is the header of the frame with its compressing
// method.

// `header` made the header of a single-block frame of `size` content bytes (which it records).
inline FrameHeader singleBlockFrame(FrameHeader header, size_t size) {
    header.singleBlock = true;
    header.hasContentSize = true;
    header.contentSize = size;
    return header;
}
// The stored frame of the same content.
FrameHeader storedFrameFor(const FrameHeader& compressed);
// Largest payload that can be worth writing (0: none is): with its compressed-size field (one
// byte at least) and the header's extra bytes it must come to less than the content.
size_t singleBlockPayloadLimit(const FrameHeader& compressed);
// True when a payload of payloadSize bytes (0: none) makes the frame smaller than storing it.
bool singleBlockPayloadWorthIt(const FrameHeader& compressed, size_t payloadSize);
// The bytes before the payload: the header and, for a compressing method, the compressed size.
size_t singleBlockPrefixSize(const FrameHeader& header, size_t payloadSize);
// Writes them; returns their size.
size_t writeSingleBlockPrefix(uint8_t* dst, const FrameHeader& header, size_t payloadSize);

// Largest payload worth writing for a compressed block of a frame of several blocks (0: none
// is): it must save more than its decoded-size field.
constexpr size_t blockPayloadLimit(size_t size) {
    return size > kDecodedSizeFieldSize + 1 ? size - kDecodedSizeFieldSize - 1 : 0;
}

}  // namespace quor
