// Questions about a frame or a dictionary that need no stream.
#include "checksum.h"
#include "errors.h"
#include "frame_format.h"

extern "C" {

unsigned QUOR_isFrame(const void* src, size_t srcSize) noexcept {
    // The size test comes before the read, so a buffer of 0 to 3 bytes gives 0 without being
    // touched.
    return src != nullptr && srcSize >= 4 && quor::readLE32(static_cast<const uint8_t*>(src)) == QUOR_MAGICNUMBER;
}

unsigned long long QUOR_getFrameContentSize(const void* src, size_t srcSize) noexcept {
    if (src == nullptr) return QUOR_CONTENTSIZE_ERROR;
    quor::FrameHeader header;
    size_t needed = 0;
    size_t r = quor::parseFrameHeader(static_cast<const uint8_t*>(src), srcSize, header, &needed);
    // A result of 0 counts as failure just as an error code does; a header that parses but carries
    // no size gives QUOR_CONTENTSIZE_UNKNOWN instead.
    if (r == 0 || quor::isError(r)) return QUOR_CONTENTSIZE_ERROR;
    return header.hasContentSize ? header.contentSize : QUOR_CONTENTSIZE_UNKNOWN;
}

unsigned QUOR_getDictIDFromFrame(const void* src, size_t srcSize) noexcept {
    if (src == nullptr) return 0;
    quor::FrameHeader header;
    size_t needed = 0;
    size_t r = quor::parseFrameHeader(static_cast<const uint8_t*>(src), srcSize, header, &needed);
    // 0 covers both an unusable header and a frame that names no dictionary, so callers can't tell
    // them apart.
    if (r == 0 || quor::isError(r) || !header.hasDictId) return 0;
    return header.dictId;
}

unsigned QUOR_getDictIDFromDict(const void* dict, size_t dictSize) noexcept {
    if (dict == nullptr || dictSize == 0) return 0;
    uint32_t id = quor::checksumOf(dict, dictSize);
    // 0 is kept for "no dictionary", so a checksum of 0 becomes 1, the same ID as a checksum of 1.
    return id != 0 ? id : 1;
}

}  // extern "C"
