#include "member_walk.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <klex.h>
#include <quor.h>

#include "diagnostics.h"

namespace cli {
namespace {

[[noreturn]] void cutShort() {
    throw OperandError("unexpected end of file");
}

[[noreturn]] void corrupt(const std::string& what) {
    throw OperandError("corrupt compressed data (" + what + ")");
}

bool isGzipMember(std::span<const std::byte> bytes) {
    return bytes.size() >= 2 && bytes[0] == std::byte{0x1f} && bytes[1] == std::byte{0x8b};
}

void skipOrFail(ByteSource& source, std::uint64_t n) {
    if (!source.skip(n)) cutShort();
}

// libquor's walk reads each header in the window and says how far on the next one is; the
// payloads in between are passed over unread.
std::uint64_t passQuorFrame(ByteSource& source) {
    QUOR_frameInfo frame{};
    while (!frame.complete) {
        std::span<const std::byte> window = source.peek(QUOR_FRAMEHEADERSIZE_MAX);
        std::size_t step = QUOR_walkFrame(&frame, window.data(), window.size());
        switch (QUOR_getErrorCode(step)) {
        case QUOR_error_none: break;
        case QUOR_error_truncated: cutShort();
        case QUOR_error_corrupt_block: corrupt("block header");
        case QUOR_error_content_size: corrupt("content size");
        default: corrupt("frame header");
        }
        skipOrFail(source, step);
    }
    return frame.contentSize;
}

// gzip members are decoded (with libklex's inflate, which hands them to zlib) to find their end.
class GzipMembers {
public:
    GzipMembers() {
        if (inflateInit2(&stream_, 15 + 16) != Z_OK) throw OperandError("out of memory");
    }
    GzipMembers(const GzipMembers&) = delete;
    GzipMembers& operator=(const GzipMembers&) = delete;
    ~GzipMembers() { inflateEnd(&stream_); }

    std::uint64_t pass(ByteSource& source, Progress& progress) {
        if (inflateReset(&stream_) != Z_OK) throw OperandError("out of memory");
        std::uint64_t content = 0;
        for (int status = Z_OK; status != Z_STREAM_END;) {
            std::span<const std::byte> bytes = source.peek(ByteSource::kBufferSize);
            if (bytes.empty()) cutShort();
            // zlib.h is included without ZLIB_CONST; inflate does not write through next_in.
            stream_.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(bytes.data()));
            stream_.avail_in = static_cast<uInt>(bytes.size());
            stream_.next_out = scratch_.data();
            stream_.avail_out = static_cast<uInt>(scratch_.size());
            status = inflate(&stream_, Z_NO_FLUSH);
            if (status == Z_MEM_ERROR) throw OperandError("out of memory");
            if (status != Z_OK && status != Z_STREAM_END) {
                corrupt(stream_.msg ? stream_.msg : "gzip member");
            }
            source.consume(bytes.size() - stream_.avail_in);
            content += scratch_.size() - stream_.avail_out;
            progress.update(source.offset());
        }
        return content;
    }

private:
    z_stream stream_{};
    std::vector<Bytef> scratch_ = std::vector<Bytef>(256 * 1024);
};

}  // namespace

MemberLayout walkMembers(ByteSource& source, Progress& progress) {
    MemberLayout layout;
    std::optional<GzipMembers> gzip;
    for (;;) {
        std::span<const std::byte> next = source.peek(4);
        if (QUOR_isFrame(next.data(), next.size())) {
            layout.contentSize += passQuorFrame(source);
        } else if (isGzipMember(next)) {
            if (!gzip) gzip.emplace();
            layout.contentSize += gzip->pass(source, progress);
        } else {
            break;
        }
        ++layout.members;
        progress.update(source.offset());
    }
    layout.membersEnd = source.offset();
    layout.inputEnd = source.drain();
    return layout;
}

}  // namespace cli
