/*
 * Turns the bytes ahead of each block into a checked block header and keeps a running total of the
 * frame's content. After begin(), take() gathers a header piecemeal from a stream, while readAt()
 * parses one from memory; both end in accept(), which counts the block. finish() compares the
 * total once the last block is read.
 */
#include "block_reader.h"

#include "errors.h"

#include <algorithm>
#include <cstring>

namespace quor {

namespace {

bool headerless(const FrameHeader& f) { return f.singleBlock && f.method == QUOR_METHOD_STORED; }

}  // namespace

void BlockReader::begin(const FrameHeader& frame, unsigned long long contentBefore) {
    frame_ = &frame;
    contentRead_ = contentBefore;
    fill_ = 0;
    headerSize_ = 0;
}

size_t BlockReader::parse(const uint8_t* src, size_t size, size_t* needed) {
    return frame_->singleBlock ? parseSingleBlockPrefix(src, size, *frame_, block_, needed)
                               : parseBlockHeader(src, size, *frame_, block_, needed);
}

size_t BlockReader::accept(size_t headerSize) {
    const FrameHeader& f = *frame_;
    // Subtracting avoids an overflowing sum: with 100 bytes recorded and 90 read, a block of 20
    // fails against the 10 left.
    if (f.hasContentSize && block_.decodedSize > f.contentSize - contentRead_) {
        return errorResult(QUOR_error_content_size);
    }
    contentRead_ += block_.decodedSize;
    headerSize_ = headerSize;
    return headerSize;
}

size_t BlockReader::take(QUOR_inBuffer& input) {
    if (headerless(*frame_)) {
        block_ = storedSingleBlock(*frame_);
        const size_t r = accept(0);
        return isError(r) ? r : 0;
    }
    const auto* in = static_cast<const uint8_t*>(input.src);
    for (;;) {
        size_t needed = 0;
        size_t r = parse(field_, fill_, &needed);
        if (isError(r)) return r;
        if (r > 0) {
            // The count restarts for the next header, but field_ keeps its bytes for headerBytes()
            // until take() copies over them.
            fill_ = 0;
            r = accept(r);
            return isError(r) ? r : 0;
        }
        // Tested after parsing, so a header completed by the input's last byte is still accepted
        // in this call.
        if (input.pos == input.size) return needed;
        const size_t n = std::min(needed, input.size - input.pos);
        std::memcpy(field_ + fill_, in + input.pos, n);
        fill_ += n;
        input.pos += n;
    }
}

size_t BlockReader::readAt(const uint8_t* src, size_t size) {
    size_t r = 0;
    if (headerless(*frame_)) {
        block_ = storedSingleBlock(*frame_);
    } else {
        size_t needed = 0;
        r = parse(src, size, &needed);
        if (isError(r)) return r;
        if (r == 0) return errorResult(QUOR_error_truncated);
    }
    if (r = accept(r); isError(r)) return r;
    if (block_.payloadSize > size - r) return errorResult(QUOR_error_truncated);
    return r;
}

size_t BlockReader::finish() const {
    const FrameHeader& f = *frame_;
    // Catches content that falls short; accept() has already refused any excess.
    return f.hasContentSize && contentRead_ != f.contentSize ? errorResult(QUOR_error_content_size) : 0;
}

}  // namespace quor
