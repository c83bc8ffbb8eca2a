#include "members.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include <quor.h>

#include "diagnostics.h"
#include "posix_io.h"

#include <cerrno>
#include <unistd.h>

namespace cli {
namespace {

[[noreturn]] void cutShort() {
    throw OperandError("unexpected end of file");
}

[[noreturn]] void corrupt(const std::string& what) {
    throw OperandError("corrupt compressed data (" + what + ")");
}

unsigned byteAt(std::span<const std::byte> bytes, std::size_t i) {
    return std::to_integer<unsigned>(bytes[i]);
}

// A zlib stream's two header bytes: deflate, a window of at most 32 KiB, and the check that
// makes them a multiple of 31.
bool isZlibHeader(std::span<const std::byte> bytes) {
    if (bytes.size() < 2) return false;
    unsigned method = byteAt(bytes, 0), flags = byteAt(bytes, 1);
    return (method & 0x0f) == 8 && (method >> 4) <= 7 && (method * 256 + flags) % 31 == 0;
}

}  // namespace

MemberKind memberKindOf(std::span<const std::byte> bytes) {
    if (QUOR_isFrame(bytes.data(), bytes.size())) return MemberKind::quor;
    if (bytes.size() >= 2 && byteAt(bytes, 0) == 0x1f && byteAt(bytes, 1) == 0x8b) return MemberKind::gzip;
    if (isZlibHeader(bytes)) return MemberKind::zlib;
    return MemberKind::none;
}

const char* memberKindName(MemberKind kind) {
    switch (kind) {
    case MemberKind::quor: return "QUOR";
    case MemberKind::gzip: return "gzip";
    case MemberKind::zlib: return "zlib";
    case MemberKind::none: break;
    }
    return "none";
}

Trailing readTrailing(ByteSource& source) {
    Trailing found = Trailing::none;
    while (true) {
        std::span<const std::byte> bytes = source.peekSome();
        if (bytes.empty()) return found;
        auto nonZero = std::find_if(bytes.begin(), bytes.end(), [](std::byte b) { return b != std::byte{0}; });
        if (nonZero != bytes.end()) {
            source.consume(static_cast<std::size_t>(nonZero - bytes.begin()));
            return Trailing::garbage;
        }
        source.consume(bytes.size());
        found = Trailing::zeros;
    }
}

std::optional<StoredName> gzipStoredName(std::span<const std::byte> bytes) {
    constexpr unsigned kExtra = 4, kName = 8;
    if (bytes.size() < 10 || memberKindOf(bytes) != MemberKind::gzip) return std::nullopt;
    StoredName stored;
    for (int i = 3; i >= 0; --i) stored.mtime = stored.mtime * 256 + byteAt(bytes, 4 + static_cast<std::size_t>(i));
    const unsigned flags = byteAt(bytes, 3);
    std::size_t at = 10;
    if (flags & kExtra) {
        if (bytes.size() < at + 2) return std::nullopt;
        at += 2 + byteAt(bytes, at) + 256 * byteAt(bytes, at + 1);
    }
    if (flags & kName) {
        std::string name;
        for (;; ++at) {
            if (at >= bytes.size()) return std::nullopt;
            if (bytes[at] == std::byte{0}) break;
            name.push_back(static_cast<char>(byteAt(bytes, at)));
        }
        // Only the last component: a stored path must not place the output elsewhere.
        name = name.substr(name.find_last_of('/') + 1);
        if (name != "." && name != "..") stored.name = name;
    }
    return stored;
}

MemberDecoder::~MemberDecoder() {
    if (quorReady_) inflateEnd(&quor_);
    if (zlibReady_) inflateEnd(&zlib_);
}

z_stream* MemberDecoder::streamFor(MemberKind kind) {
    const bool quor = kind == MemberKind::quor;
    z_stream& stream = quor ? quor_ : zlib_;
    bool& ready = quor ? quorReady_ : zlibReady_;
    if (ready) {
        if (inflateReset(&stream) != Z_OK) throw OperandError("out of memory");
        return &stream;
    }
    // 15 + 32: a zlib or a gzip header, as the data shows.
    if (inflateInit2(&stream, 15 + 32) != Z_OK) throw OperandError("out of memory");
    ready = true;
    if (quor && KLEX_setNbWorkers(&stream, workers_) != Z_OK) throw OperandError("out of memory");
    return &stream;
}

std::uint64_t MemberDecoder::decode(ByteSource& source, MemberKind kind, const Sink& sink, Progress& progress) {
    z_stream& stream = *streamFor(kind);
    // Outlives the streams: a decoder with threads may still write into the last window it
    // was given until it is called again or ended.
    static thread_local IoBuffer scratch;
    std::uint64_t content = 0;
    std::size_t wanted = 1;  // input bytes to have at hand before the next call
    for (;;) {
        std::span<const std::byte> bytes = source.peekSome(wanted);
        const bool ended = bytes.size() < wanted;  // the input holds no more
        // zlib.h is included without ZLIB_CONST; inflate does not write through next_in. A call
        // given no input at the end lets a decoder with threads deliver what it still holds.
        stream.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(bytes.data()));
        stream.avail_in = static_cast<uInt>(bytes.size());
        stream.next_out = reinterpret_cast<Bytef*>(scratch.span().data());
        stream.avail_out = static_cast<uInt>(scratch.span().size());
        const int status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t taken = bytes.size() - stream.avail_in;
        const std::size_t produced = scratch.span().size() - stream.avail_out;
        source.consume(taken);
        if (produced > 0) {
            if (sink) sink(scratch.span().first(produced));
            content += produced;
        }
        progress.update(source.offset());
        switch (status) {
        case Z_STREAM_END: return content;
        case Z_OK:
        case Z_BUF_ERROR: break;
        case Z_MEM_ERROR: throw OperandError("out of memory");
        case Z_NEED_DICT: corrupt("needs a preset dictionary");
        case Z_DATA_ERROR: corrupt(stream.msg ? stream.msg : "invalid data");
        default: throw OperandError("corrupt compressed data");
        }
        if (taken > 0 || produced > 0) {
            wanted = 1;
        } else if (ended) {
            cutShort();
        } else if (bytes.size() < ByteSource::kBufferSize) {
            wanted = bytes.size() + 1;  // the decoder needs more at once than is at hand
        } else {
            throw OperandError("corrupt compressed data");
        }
    }
}

namespace {

// The file's bytes [start, start + size) read into memory (pread: the descriptor's offset is left
// alone, and a file that shrinks meanwhile is a short read, not a fault); false when they are not
// all there.
bool readRange(int fd, std::uint64_t start, std::span<std::byte> into) {
    std::size_t done = 0;
    while (done < into.size()) {
        const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(start + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<WholeMember> decodeWholeMember(int fd, std::uint64_t start, std::uint64_t size,
                                             const MemberDecoder::Sink& sink) {
    constexpr std::uint64_t kSmallest = 18;  // header and trailer
    if (size < kSmallest || size > kWholeMemberLimit) return std::nullopt;
    std::unique_ptr<std::byte[]> input(new (std::nothrow) std::byte[size]);
    if (!input) return std::nullopt;
    const std::span<std::byte> bytes(input.get(), size);
    if (!readRange(fd, start, bytes) || memberKindOf(bytes.first(4)) != MemberKind::gzip) return std::nullopt;
    std::uint64_t content = 0;
    for (std::size_t i = 0; i < 4; ++i) content |= std::uint64_t{byteAt(bytes, size - 4 + i)} << (8 * i);
    if (content > kWholeMemberLimit) return std::nullopt;
    std::unique_ptr<std::byte[]> output(new (std::nothrow) std::byte[content + 1]);
    if (!output) return std::nullopt;
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
    stream.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = reinterpret_cast<Bytef*>(output.get());
    stream.avail_out = static_cast<uInt>(content);
    const int status = inflate(&stream, Z_FINISH);
    const WholeMember whole{stream.total_in, stream.total_out};
    inflateEnd(&stream);
    // A member that ended is whole whatever follows it (more members, trailing data).
    if (status != Z_STREAM_END) return std::nullopt;
    if (sink) sink(std::span<const std::byte>(output.get(), whole.content));
    return whole;
}

}  // namespace cli
