// Questions about a frame or a dictionary that need no stream, and the walk over a frame's headers.
#include "checksum.h"
#include "errors.h"
#include "frame_format.h"

#include <algorithm>

namespace {

// Describes and measures frames from their headers alone, decoding no content. A walk keeps its
// whole state in the caller's QUOR_frameInfo, which must start zeroed: the first step reads the
// frame header, each later one passes a block header with its payload, and the step that reaches
// the frame's end sets complete. A step returns how far to advance, possibly beyond the bytes it
// was given, and the next call must start exactly there. QUOR_getFrameInfo runs this loop over a
// frame in memory.
constexpr size_t kTruncated = quor::errorResult(QUOR_error_truncated);

// The header fields a walk needs to read the next block header, back from the walk's record.
quor::FrameHeader frameOf(const QUOR_frameInfo& info) {
    quor::FrameHeader frame;
    frame.method = info.method & 3;
    frame.singleBlock = info.singleBlock != 0;
    frame.hasContentSize = info.recordedContentSize != QUOR_CONTENTSIZE_UNKNOWN;
    frame.contentSize = frame.hasContentSize ? info.recordedContentSize : 0;
    frame.hasChecksum = info.checksumFlag != 0;
    // A block size of 65536 gives log 16. A single-block frame records its content size here
    // instead, so 100 bytes would give 7 and is raised to kMinBlockLog; blockSizeMax() ignores the
    // log for such frames.
    frame.blockLog = std::clamp(quor::ceilLog2(info.blockSize), quor::kMinBlockLog, quor::kMaxBlockLog);
    frame.marksFreshStarts = info.marksFreshStarts != 0;
    return frame;
}

size_t checksumBytes(const QUOR_frameInfo& info) { return info.checksumFlag ? quor::kChecksumSize : 0; }

size_t readFrameHeader(QUOR_frameInfo& info, const uint8_t* src, size_t size) {
    quor::FrameHeader header;
    size_t needed = 0;
    const size_t r = quor::parseFrameHeader(src, size, header, &needed);
    // The parser's 0 asks for more bytes, but a walk's 0 means the frame is already complete, so
    // it is turned into an error. The record is still untouched here, and the caller can retry the
    // step with more input.
    if (r == 0) return kTruncated;
    if (quor::isError(r)) return r;
    info.headerSize = static_cast<unsigned>(header.headerSize);
    info.method = header.method;
    info.singleBlock = header.singleBlock;
    info.checksumFlag = header.hasChecksum;
    info.marksFreshStarts = header.marksFreshStarts;
    info.recordedContentSize = header.hasContentSize ? header.contentSize : QUOR_CONTENTSIZE_UNKNOWN;
    info.blockSize = static_cast<unsigned>(header.blockSizeMax());
    info.lzma2DictSize = header.method == QUOR_METHOD_LZMA2 ? 1u << header.dictLog : 0;
    info.dictID = header.hasDictId ? header.dictId : 0;
    size_t step = header.headerSize;
    if (header.singleBlock && header.method == QUOR_METHOD_STORED) {
        // The content follows as it is: the frame is passed with its header.
        info.blockCount = 1;
        info.contentSize = header.contentSize;
        step += static_cast<size_t>(header.contentSize) + checksumBytes(info);
        info.complete = 1;
    }
    info.compressedSize += step;
    return step;
}

size_t readBlockHeader(QUOR_frameInfo& info, const uint8_t* src, size_t size) {
    const quor::FrameHeader frame = frameOf(info);
    quor::BlockHeader block;
    size_t needed = 0;
    const size_t r = frame.singleBlock ? quor::parseSingleBlockPrefix(src, size, frame, block, &needed)
                                       : quor::parseBlockHeader(src, size, frame, block, &needed);
    if (r == 0) return kTruncated;
    if (quor::isError(r)) return r;
    const unsigned long long content = info.contentSize + block.decodedSize;
    // The running total may not pass the recorded size, and the last block must land on it: with
    // 3000 recorded, blocks of 1024, 1024 and 952 pass, while a last block of 900 fails.
    if (frame.hasContentSize && (content > frame.contentSize || (block.last && content != frame.contentSize))) {
        return quor::errorResult(QUOR_error_content_size);
    }
    info.contentSize = content;
    info.blockCount += 1;
    info.freshStartCount += block.freshStart ? 1 : 0;
    // The payload is counted from its header, not looked at, so it need not be within src.
    size_t step = r + block.payloadSize;
    if (block.last) {
        step += checksumBytes(info);
        info.complete = 1;
    }
    info.compressedSize += step;
    return step;
}

}  // namespace

extern "C" {

size_t QUOR_walkFrame(QUOR_frameInfo* info, const void* src, size_t srcSize) noexcept {
    if (info == nullptr || (src == nullptr && srcSize != 0)) return quor::errorResult(QUOR_error_parameter_invalid);
    if (info->complete) return 0;
    const auto* bytes = static_cast<const uint8_t*>(src);
    // A headerSize of 0 marks a walk that has not yet read its frame header.
    return info->headerSize == 0 ? readFrameHeader(*info, bytes, srcSize) : readBlockHeader(*info, bytes, srcSize);
}

size_t QUOR_getFrameInfo(const void* src, size_t srcSize, QUOR_frameInfo* info) noexcept {
    QUOR_frameInfo own;
    QUOR_frameInfo& walk = info != nullptr ? *info : own;
    walk = QUOR_frameInfo{};
    const auto* bytes = static_cast<const uint8_t*>(src);
    while (!walk.complete) {
        const size_t at = static_cast<size_t>(walk.compressedSize);
        const size_t step = QUOR_walkFrame(&walk, bytes + at, srcSize - at);
        if (quor::isError(step)) return step;
        // The step may count payload or checksum bytes beyond the input. Without this check a
        // cut-off last block would pass as complete, and after an earlier one srcSize - at would
        // wrap.
        if (step > srcSize - at) return kTruncated;
    }
    return static_cast<size_t>(walk.compressedSize);
}

unsigned QUOR_isFrame(const void* src, size_t srcSize) noexcept {
    return src != nullptr && srcSize >= 4 && quor::readLE32(static_cast<const uint8_t*>(src)) == QUOR_MAGICNUMBER;
}

unsigned long long QUOR_getFrameContentSize(const void* src, size_t srcSize) noexcept {
    if (src == nullptr) return QUOR_CONTENTSIZE_ERROR;
    quor::FrameHeader header;
    size_t needed = 0;
    size_t r = quor::parseFrameHeader(static_cast<const uint8_t*>(src), srcSize, header, &needed);
    if (r == 0 || quor::isError(r)) return QUOR_CONTENTSIZE_ERROR;
    return header.hasContentSize ? header.contentSize : QUOR_CONTENTSIZE_UNKNOWN;
}

unsigned QUOR_getDictIDFromFrame(const void* src, size_t srcSize) noexcept {
    if (src == nullptr) return 0;
    quor::FrameHeader header;
    size_t needed = 0;
    size_t r = quor::parseFrameHeader(static_cast<const uint8_t*>(src), srcSize, header, &needed);
    if (r == 0 || quor::isError(r) || !header.hasDictId) return 0;
    return header.dictId;
}

unsigned QUOR_getDictIDFromDict(const void* dict, size_t dictSize) noexcept {
    if (dict == nullptr || dictSize == 0) return 0;
    uint32_t id = quor::checksumOf(dict, dictSize);
    // 0 is the answer for no dictionary, so a checksum that happens to be 0 is reported as 1.
    return id != 0 ? id : 1;
}

}  // extern "C"
