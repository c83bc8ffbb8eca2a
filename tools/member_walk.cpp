/*
 * Steps through an input member by member, telling QUOR frames from gzip members by their first
 * bytes, and adds up content sizes. pass_quor_frame and GzipMembers::pass start with the source at
 * a member's first byte and leave it just behind the member, which lets walk_members look for the
 * next one there. Sizes come from header fields for QUOR frames and from counting inflate's output
 * for gzip. Input that ends early or contradicts itself leaves through cut_short or corrupt as an
 * OperandError.
 */
#include "member_walk.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <klex.h>
#include <quor.h>

#include "diagnostics.h"

namespace cli {
namespace {

// The walk's reading of a QUOR frame follows docs/frame-format.md; libquor checks the header
// itself (QUOR_getFrameContentSize), the walk only measures.
constexpr unsigned method_lzma2 = 3;
constexpr std::size_t block_header_size = 3;
constexpr std::size_t decoded_size_field = 3;
constexpr std::size_t checksum_size = 4;
// A 64-bit value in groups of 7 bits takes at most 10 bytes.
constexpr std::size_t max_varint_size = 10;

[[noreturn]] void cut_short() {
    throw OperandError("unexpected end of file");
}

[[noreturn]] void corrupt(const std::string& what) {
    throw OperandError("corrupt compressed data (" + what + ")");
}

unsigned byte_at(std::span<const std::byte> bytes, std::size_t index) {
    return std::to_integer<unsigned>(bytes[index]);
}

bool starts_with(std::span<const std::byte> bytes, std::initializer_list<unsigned> magic) {
    if (bytes.size() < magic.size()) return false;
    std::size_t i = 0;
    for (unsigned value : magic) {
        if (byte_at(bytes, i++) != value) return false;
    }
    return true;
}

bool is_quor_frame(std::span<const std::byte> bytes) {
    return starts_with(bytes, {0x28, 0xb5, 0x2f, 0xfd});
}

bool is_gzip_member(std::span<const std::byte> bytes) {
    return starts_with(bytes, {0x1f, 0x8b});
}

// An unsigned LEB128 at bytes[*at], which is moved past it.
std::uint64_t read_varint(std::span<const std::byte> bytes, std::size_t* at) {
    // Low groups come first: 0xac 0x02 gives 0x2c + (2 << 7) = 300. A tenth byte that still has
    // its top bit set ends the loop and counts as corrupt.
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (*at >= bytes.size()) cut_short();
        unsigned byte = byte_at(bytes, (*at)++);
        value |= std::uint64_t(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return value;
    }
    corrupt("frame header");
}

struct FrameHeader {
    std::size_t size = 0;                 // bytes, checksum included
    bool single_block = false;
    unsigned method = 0;
    // Four bytes after the frame's data, apart from the checksum counted in size.
    bool has_checksum = false;
    unsigned long long content_size = QUOR_CONTENTSIZE_UNKNOWN;
};

FrameHeader read_frame_header(ByteSource& source) {
    std::span<const std::byte> bytes = source.peek(QUOR_FRAMEHEADERSIZE_MAX);
    // Four magic bytes and the descriptor; which fields follow depends on the descriptor's bits.
    if (bytes.size() < 5) cut_short();
    unsigned descriptor = byte_at(bytes, 4);
    FrameHeader header;
    header.method = descriptor & 3;
    header.single_block = (descriptor >> 2) & 1;
    // A single-block frame has the size field whether or not bit 3 is set. Descriptor 0x24 (bits 2
    // and 5) with a two-byte size gives a header of 5 + 2 + 1 = 8 bytes.
    bool has_content_size = ((descriptor >> 3) & 1) || header.single_block;
    bool has_dictionary_id = (descriptor >> 4) & 1;
    header.has_checksum = (descriptor >> 5) & 1;
    std::size_t at = 5;
    if (!header.single_block) ++at;                 // block size
    if (header.method == method_lzma2) ++at;        // LZMA2 dictionary size
    if (has_content_size) read_varint(bytes, &at);  // checked below, by libquor
    if (has_dictionary_id) at += 4;
    header.size = at + 1;                           // header checksum
    // libquor is handed exactly header.size bytes below, so they must all be present.
    if (header.size > bytes.size()) cut_short();
    header.content_size = QUOR_getFrameContentSize(bytes.data(), header.size);
    if (header.content_size == QUOR_CONTENTSIZE_ERROR) corrupt("frame header");
    source.consume(header.size);
    return header;
}

void skip_or_fail(ByteSource& source, std::uint64_t n) {
    if (!source.skip(n)) cut_short();
}

// The content bytes of a frame's blocks, each passed over.
std::uint64_t pass_blocks(ByteSource& source) {
    std::uint64_t content = 0;
    for (bool last = false; !last;) {
        // A raw last block may leave fewer than six bytes, so a short peek is an error only where
        // the missing bytes are needed.
        std::span<const std::byte> bytes = source.peek(block_header_size + decoded_size_field);
        if (bytes.size() < block_header_size) cut_short();
        // Little-endian: 0x41 0x00 0x00 is 65, so last is 1, type 0 and payload 65 >> 3 = 8.
        unsigned field = byte_at(bytes, 0) | byte_at(bytes, 1) << 8 | byte_at(bytes, 2) << 16;
        last = field & 1;
        unsigned type = (field >> 1) & 3;
        std::uint64_t payload = field >> 3;
        if (type == 0) {  // raw: the payload is the content
            source.consume(block_header_size);
            content += payload;
        } else if (type == 1) {  // compressed: its decoded size follows the header
            if (bytes.size() < block_header_size + decoded_size_field) cut_short();
            content += (byte_at(bytes, 3) | byte_at(bytes, 4) << 8 | byte_at(bytes, 5) << 16) & 0x1fffff;
            source.consume(block_header_size + decoded_size_field);
        } else {
            corrupt("block header");
        }
        skip_or_fail(source, payload);
    }
    return content;
}

std::uint64_t pass_quor_frame(ByteSource& source) {
    FrameHeader header = read_frame_header(source);
    std::uint64_t content = 0;
    if (header.single_block) {
        content = header.content_size;
        // One block without a block header: with method 0 the content is its own payload, any
        // other method puts the payload's length before it as a varint.
        std::uint64_t payload = content;
        if (header.method != 0) {
            std::span<const std::byte> bytes = source.peek(max_varint_size);
            std::size_t at = 0;
            payload = read_varint(bytes, &at);
            source.consume(at);
        }
        skip_or_fail(source, payload);
    } else {
        content = pass_blocks(source);
        if (header.content_size != QUOR_CONTENTSIZE_UNKNOWN && header.content_size != content) {
            corrupt("content size");
        }
    }
    if (header.has_checksum) skip_or_fail(source, checksum_size);
    return content;
}

// gzip members are decoded (with libklex's inflate, which hands them to zlib) to find their end.
class GzipMembers {
public:
    GzipMembers() {
        // 15 is the largest window, and the added 16 makes zlib accept a gzip wrapper only.
        if (inflateInit2(&stream_, 15 + 16) != Z_OK) throw OperandError("out of memory");
    }
    GzipMembers(const GzipMembers&) = delete;
    GzipMembers& operator=(const GzipMembers&) = delete;
    ~GzipMembers() { inflateEnd(&stream_); }

    std::uint64_t pass(ByteSource& source, Progress& progress) {
        if (inflateReset(&stream_) != Z_OK) throw OperandError("out of memory");
        std::uint64_t content = 0;
        for (int status = Z_OK; status != Z_STREAM_END;) {
            std::span<const std::byte> bytes = source.peek(ByteSource::buffer_size);
            if (bytes.empty()) cut_short();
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
            // avail_in is what inflate left: 1000 bytes peeked with 200 left consumes 800, so the
            // source stops right after the member's trailer.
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

MemberLayout walk_members(ByteSource& source, Progress& progress) {
    MemberLayout layout;
    // Created at the first gzip member, so an input of QUOR frames alone allocates no inflate
    // state or scratch buffer; later members reuse it.
    std::optional<GzipMembers> gzip;
    for (;;) {
        // At the end of the input the span is too short for either test, and the loop ends.
        std::span<const std::byte> next = source.peek(4);
        if (is_quor_frame(next)) {
            layout.content_size += pass_quor_frame(source);
        } else if (is_gzip_member(next)) {
            if (!gzip) gzip.emplace();
            layout.content_size += gzip->pass(source, progress);
        } else {
            break;
        }
        ++layout.members;
        progress.update(source.offset());
    }
    // Taken before drain, which reads on to the end; a difference between the two is trailing
    // data.
    layout.members_end = source.offset();
    layout.input_end = source.drain();
    return layout;
}

}  // namespace cli
