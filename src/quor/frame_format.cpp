// Writing and parsing frame headers and block headers.
#include "frame_format.h"

#include "errors.h"

#include <xxhash.h>

namespace quor {
namespace {

// Frame header descriptor bits.
constexpr unsigned kMethodMask = 0x03;
constexpr unsigned kSingleBlockFlag = 0x04;
constexpr unsigned kContentSizeFlag = 0x08;
constexpr unsigned kDictIdFlag = 0x10;
constexpr unsigned kChecksumFlag = 0x20;
// The version takes the top two bits, so with two method bits and four flags no descriptor bit is
// left over.
constexpr unsigned kVersionShift = 6;
// Decoded-size field of a compressed block: the block goes on with the previous block's stream.
constexpr uint32_t kContinuesStreamBit = 1u << 21;
// Decoded-size field: a decoder may begin at this block (frames whose header allows the mark).
constexpr uint32_t kFreshStartBit = 1u << 22;
// Block-size byte: the frame's compressed blocks may carry kFreshStartBit.
constexpr unsigned kFreshStartsFlag = 0x10;
constexpr unsigned kBlockLogMask = 0x0F;

// Keeps one byte of the hash, bits 8 to 15. Writer and parser both start it at the descriptor and
// leave the magic number out.
uint8_t headerChecksum(const uint8_t* fields, size_t size) {
    return static_cast<uint8_t>(XXH32(fields, size, 0) >> 8);
}

}  // namespace

bool descriptorRecordsDict(uint8_t descriptor) { return (descriptor & kDictIdFlag) != 0; }

size_t writeVarint(uint8_t* dst, uint64_t value) {
    size_t size = 0;
    // 300 becomes 0xAC 0x02: the low seven bits with the top bit set, then 300 >> 7. Zero skips
    // the loop and still takes one byte.
    while (value >= 0x80) {
        dst[size++] = static_cast<uint8_t>(value | 0x80);
        value >>= 7;
    }
    dst[size++] = static_cast<uint8_t>(value);
    return size;
}

size_t readVarint(const uint8_t* src, size_t size, uint64_t& value) {
    value = 0;
    for (size_t i = 0; i < kMaxVarintSize; ++i) {
        // Tested before each read, so input that ends inside a varint gives 0 rather than an
        // error; value then holds only the bits read so far.
        if (i == size) return 0;
        uint8_t byte = src[i];
        // Nine bytes carry 63 bits, so the tenth may add only bit 63. A larger byte would overflow
        // 64 bits or announce an eleventh.
        if (i == kMaxVarintSize - 1 && byte > 1) return errorResult(QUOR_error_unsupported_frame);
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            if (byte == 0 && i > 0) return errorResult(QUOR_error_unsupported_frame);  // not minimal
            return i + 1;
        }
    }
    return errorResult(QUOR_error_unsupported_frame);
}

size_t writeFrameHeader(uint8_t* dst, const FrameHeader& header) {
    writeLE32(dst, QUOR_MAGICNUMBER);
    // The method goes in unmasked, so it must fit in two bits; a larger value would set the flags
    // above it.
    unsigned descriptor = header.method | (header.singleBlock ? kSingleBlockFlag : 0) |
                          (header.hasContentSize ? kContentSizeFlag : 0) | (header.hasDictId ? kDictIdFlag : 0) |
                          (header.hasChecksum ? kChecksumFlag : 0) | (QUOR_FORMAT_VERSION << kVersionShift);
    size_t pos = 4;
    dst[pos++] = static_cast<uint8_t>(descriptor);
    if (!header.singleBlock) {
        // blockLog must be at least kMinBlockLog, or the unsigned subtraction wraps. A log of 16
        // is written as 6, or as 0x16 with the fresh-start flag.
        dst[pos++] = static_cast<uint8_t>((header.blockLog - kMinBlockLog) | (header.marksFreshStarts ? kFreshStartsFlag : 0));
    }
    if (header.method == QUOR_METHOD_LZMA2) dst[pos++] = static_cast<uint8_t>(header.dictLog - kMinLzma2DictLog);
    if (header.hasContentSize) pos += writeVarint(dst + pos, header.contentSize);
    if (header.hasDictId) {
        writeLE32(dst + pos, header.dictId);
        pos += 4;
    }
    dst[pos] = headerChecksum(dst + 4, pos - 4);
    return pos + 1;
}

size_t frameHeaderSize(const FrameHeader& header) {
    // Each term mirrors a conditional write in writeFrameHeader(), so the two must change
    // together. A stored single-block frame of 100 bytes takes 4 + 1 + 1 + 1 = 7.
    return 4 + 1 + (header.singleBlock ? 0 : 1) + (header.method == QUOR_METHOD_LZMA2 ? 1 : 0) +
           (header.hasContentSize ? varintSize(header.contentSize) : 0) + (header.hasDictId ? 4 : 0) + 1;
}

FrameHeader storedFrameFor(const FrameHeader& compressed) {
    FrameHeader stored = compressed;
    stored.method = QUOR_METHOD_STORED;
    // The parser refuses a stored frame that records a dictionary id, so the id has to go along
    // with the method.
    stored.hasDictId = false;
    stored.dictId = 0;
    stored.dictLog = 0;
    return stored;
}

namespace {

// Header bytes a compressed single-block frame has beyond the stored one.
size_t extraHeaderSize(const FrameHeader& compressed) {
    // Fields common to both headers cancel out, which leaves one byte for LZMA2's dictionary size
    // and four for a dictionary id.
    return frameHeaderSize(compressed) - frameHeaderSize(storedFrameFor(compressed));
}

}  // namespace

size_t singleBlockPayloadLimit(const FrameHeader& compressed) {
    const size_t size = static_cast<size_t>(compressed.contentSize);
    const size_t overhead = extraHeaderSize(compressed) + 1;  // and a compressed-size field
    // For 100 bytes of LZ4 without a dictionary the overhead is 1 and the limit 98, since 98 + 1
    // is still below 100. The comparison keeps tiny sizes from wrapping below zero.
    return size > overhead + 1 ? size - overhead - 1 : 0;
}

// Decides with the real length of the size field, which singleBlockPayloadLimit() takes as one
// byte. With 200 content bytes and no extra header bytes, a payload of 198 is within the limit but
// needs a two-byte field, and 200 < 200 fails.
bool singleBlockPayloadWorthIt(const FrameHeader& compressed, size_t payloadSize) {
    return payloadSize > 0 &&
           payloadSize + varintSize(payloadSize) + extraHeaderSize(compressed) < compressed.contentSize;
}

size_t singleBlockPrefixSize(const FrameHeader& header, size_t payloadSize) {
    return frameHeaderSize(header) + (header.method != QUOR_METHOD_STORED ? varintSize(payloadSize) : 0);
}

size_t writeSingleBlockPrefix(uint8_t* dst, const FrameHeader& header, size_t payloadSize) {
    size_t size = writeFrameHeader(dst, header);
    // A stored block needs no size field because its payload size is the content size in the
    // header. singleBlockPrefixSize() makes the same choice.
    if (header.method != QUOR_METHOD_STORED) size += writeVarint(dst + size, payloadSize);
    return size;
}

size_t parseFrameHeader(const uint8_t* src, size_t size, FrameHeader& header, size_t* needed) {
    // The magic number, checked byte by byte so that a stranger fails at its first byte.
    uint8_t magic[4];
    writeLE32(magic, QUOR_MAGICNUMBER);
    for (size_t i = 0; i < 4; ++i) {
        // Input that ends inside a matching magic number asks for more, while a wrong byte before
        // that point is already an error.
        if (i == size) {
            *needed = QUOR_FRAMEHEADERSIZE_MIN - i;
            return 0;
        }
        if (src[i] != magic[i]) return errorResult(QUOR_error_not_a_frame);
    }
    size_t pos = 4;
    if (size <= pos) {
        *needed = QUOR_FRAMEHEADERSIZE_MIN - size;
        return 0;
    }
    unsigned descriptor = src[pos++];
    if ((descriptor >> kVersionShift) != QUOR_FORMAT_VERSION) return errorResult(QUOR_error_format_version);
    // Clears what an earlier frame or attempt left behind, so absent fields hold their defaults.
    // No progress is kept between calls: after a 0 the caller must pass the header again from its
    // first byte.
    header = FrameHeader{};
    header.method = descriptor & kMethodMask;
    header.singleBlock = (descriptor & kSingleBlockFlag) != 0;
    header.hasContentSize = (descriptor & kContentSizeFlag) != 0;
    header.hasDictId = (descriptor & kDictIdFlag) != 0;
    header.hasChecksum = (descriptor & kChecksumFlag) != 0;
    // Without block headers, the content size is the only record of how large the block is.
    if (header.singleBlock && !header.hasContentSize) return errorResult(QUOR_error_unsupported_frame);
    if (header.hasDictId && header.method == QUOR_METHOD_STORED) return errorResult(QUOR_error_unsupported_frame);

    auto wantMore = [&](size_t count) {
        *needed = count;
        return size_t{0};
    };
    if (!header.singleBlock) {
        // Two bytes are the least still missing: this field and the header checksum. The later
        // requests count the checksum in the same way.
        if (size <= pos) return wantMore(2);
        unsigned byte = src[pos++];
        unsigned window = byte & kBlockLogMask;
        // Bits 5 to 7 must be zero and the log field may be at most 10, which stands for blocks of
        // 1 MiB.
        if ((byte & ~(kBlockLogMask | kFreshStartsFlag)) != 0 || window > kMaxBlockLog - kMinBlockLog) {
            return errorResult(QUOR_error_unsupported_frame);
        }
        header.blockLog = kMinBlockLog + window;
        header.marksFreshStarts = (byte & kFreshStartsFlag) != 0;
        // Only LZ4 and deflate blocks can begin afresh (an LZMA2 frame is one stream).
        if (header.marksFreshStarts && header.method != QUOR_METHOD_LZ4 && header.method != QUOR_METHOD_DEFLATE) {
            return errorResult(QUOR_error_unsupported_frame);
        }
    }
    if (header.method == QUOR_METHOD_LZMA2) {
        if (size <= pos) return wantMore(2);
        unsigned dictionary = src[pos++];
        if (dictionary > kMaxLzma2DictLog - kMinLzma2DictLog) return errorResult(QUOR_error_unsupported_frame);
        header.dictLog = kMinLzma2DictLog + dictionary;
    }
    if (header.hasContentSize) {
        uint64_t value = 0;
        // pos has not passed size here, so the subtraction cannot wrap; with nothing left,
        // readVarint() returns 0.
        size_t length = readVarint(src + pos, size - pos, value);
        if (isError(length)) return length;
        if (length == 0) return wantMore(2);
        pos += length;
        header.contentSize = value;
        // blockSizeMax() returns this value as the block size of a single-block frame, so it is
        // bounded here, before anyone can size a buffer by it.
        if (header.singleBlock && value > kMaxBlockSize) return errorResult(QUOR_error_unsupported_frame);
        // Empty content has to be stored: a compressed payload must be at least one byte and still
        // smaller than its content.
        if (header.singleBlock && value == 0 && header.method != QUOR_METHOD_STORED) {
            return errorResult(QUOR_error_unsupported_frame);
        }
    }
    if (header.hasDictId) {
        if (size < pos + 4) return wantMore(pos + 4 + 1 - size);
        header.dictId = readLE32(src + pos);
        // Zero is refused, so in a parsed header a dictId of 0 always means that none was
        // recorded.
        if (header.dictId == 0) return errorResult(QUOR_error_unsupported_frame);
        pos += 4;
    }
    if (size <= pos) return wantMore(1);
    // Comes last because the fields decide how many bytes it covers. A damaged header may
    // therefore fail an earlier check and report a different error.
    if (src[pos] != headerChecksum(src + 4, pos - 4)) return errorResult(QUOR_error_header_checksum);
    header.headerSize = pos + 1;
    return header.headerSize;
}

size_t writeBlockHeader(uint8_t* dst, bool last, BlockType type, size_t payloadSize, size_t decodedSize,
                        bool continuesStream, bool freshStart) {
    // Bit 0 is the last mark, bits 1 and 2 the type, and the upper 21 bits the payload size, which
    // must stay below 2^21 or its top bits are lost. A last raw block of 5 bytes gives 1 + 40 =
    // 0x29, then two zero bytes.
    uint32_t field = (last ? 1u : 0u) | (static_cast<uint32_t>(type) << 1) | static_cast<uint32_t>(payloadSize) << 3;
    dst[0] = static_cast<uint8_t>(field);
    dst[1] = static_cast<uint8_t>(field >> 8);
    dst[2] = static_cast<uint8_t>(field >> 16);
    if (type != kCompressedBlock) return kBlockHeaderSize;
    // The flags sit directly above the size, so decodedSize must be below 2^21 to leave them
    // intact.
    uint32_t decoded = static_cast<uint32_t>(decodedSize) | (continuesStream ? kContinuesStreamBit : 0) |
                       (freshStart ? kFreshStartBit : 0);
    dst[3] = static_cast<uint8_t>(decoded);
    dst[4] = static_cast<uint8_t>(decoded >> 8);
    dst[5] = static_cast<uint8_t>(decoded >> 16);
    return kBlockHeaderSize + kDecodedSizeFieldSize;
}

size_t parseBlockHeader(const uint8_t* src, size_t size, const FrameHeader& frame, BlockHeader& block, size_t* needed) {
    if (size < kBlockHeaderSize) {
        *needed = kBlockHeaderSize - size;
        return 0;
    }
    uint32_t field = readLE24(src);
    block.last = (field & 1) != 0;
    unsigned type = (field >> 1) & 3;
    block.payloadSize = field >> 3;
    size_t blockMax = frame.blockSizeMax();
    if (type == kRawBlock) {
        block.type = kRawBlock;
        block.continuesStream = false;
        block.freshStart = false;
        block.decodedSize = block.payloadSize;
        if (block.payloadSize > blockMax) return errorResult(QUOR_error_corrupt_block);
        // An empty raw block is accepted only as the end mark; elsewhere it would add a block that
        // yields nothing.
        if (block.payloadSize == 0 && !block.last) return errorResult(QUOR_error_corrupt_block);
        // A raw block would break an LZMA2 frame's stream: only the empty end mark is raw there.
        if (block.payloadSize > 0 && frame.method == QUOR_METHOD_LZMA2) return errorResult(QUOR_error_corrupt_block);
        return kBlockHeaderSize;
    }
    // Types 2 and 3 end here, as does a compressed block in a stored frame.
    if (type != kCompressedBlock || frame.method == QUOR_METHOD_STORED) return errorResult(QUOR_error_corrupt_block);
    block.type = kCompressedBlock;
    // block is partly filled by now, so its fields may be used only after a positive result.
    if (size < kBlockHeaderSize + kDecodedSizeFieldSize) {
        *needed = kBlockHeaderSize + kDecodedSizeFieldSize - size;
        return 0;
    }
    uint32_t decoded = readLE24(src + kBlockHeaderSize);
    block.continuesStream = (decoded & kContinuesStreamBit) != 0;
    // The mark counts only when the frame header allows it. Otherwise the bit stays in decoded,
    // and the shift test below rejects the block.
    block.freshStart = frame.marksFreshStarts && (decoded & kFreshStartBit) != 0;
    decoded &= ~kContinuesStreamBit;
    if (block.freshStart) decoded &= ~kFreshStartBit;
    if (decoded >> 21) return errorResult(QUOR_error_corrupt_block);
    if (block.continuesStream && frame.method != QUOR_METHOD_DEFLATE) return errorResult(QUOR_error_corrupt_block);
    // A block that goes on with an earlier stream refers to what came before it.
    if (block.continuesStream && block.freshStart) return errorResult(QUOR_error_corrupt_block);
    block.decodedSize = decoded;
    // An LZMA2 block may be a little larger than its content (it is never stored raw).
    const size_t payloadMax = frame.method == QUOR_METHOD_LZMA2 ? lzma2PayloadBound(decoded) : decoded - 1;
    // Outside LZMA2 a compressed block must be smaller than its content: 100 bytes allow a payload
    // of 99 at most. For LZMA2, 65536 bytes allow 65536 + 16 + 32 = 65584. A decoded size of 0 is
    // refused first, so its wrapped limit has no effect.
    if (decoded == 0 || decoded > blockMax || block.payloadSize == 0 || block.payloadSize > payloadMax) {
        return errorResult(QUOR_error_corrupt_block);
    }
    return kBlockHeaderSize + kDecodedSizeFieldSize;
}

size_t parseSingleBlockPrefix(const uint8_t* src, size_t size, const FrameHeader& frame, BlockHeader& block,
                              size_t* needed) {
    block.last = true;
    block.continuesStream = false;
    block.freshStart = false;
    block.decodedSize = static_cast<size_t>(frame.contentSize);
    uint64_t compressedSize = 0;
    size_t length = readVarint(src, size, compressedSize);
    // The frame header has already been accepted by this point, so a malformed varint is reported
    // as a corrupt block, not as an unsupported frame.
    if (isError(length)) return errorResult(QUOR_error_corrupt_block);
    if (length == 0) {
        *needed = 1;
        return 0;
    }
    // A payload no smaller than the content is refused, for LZMA2 too, in line with
    // singleBlockPayloadWorthIt(). This also keeps the size within the content size before it is
    // narrowed to size_t.
    if (compressedSize == 0 || compressedSize >= frame.contentSize) return errorResult(QUOR_error_corrupt_block);
    block.type = kCompressedBlock;
    block.payloadSize = static_cast<size_t>(compressedSize);
    return length;
}

}  // namespace quor
