// The compressed members the tool reads (QUOR frames, gzip members, zlib streams), how each
// begins, what may follow the last, and a decoder of one member at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <klex.h>

#include "byte_source.h"
#include "progress.h"

namespace cli {

enum class MemberKind { none, quor, gzip, zlib };

// The kind of member the bytes begin; 4 bytes suffice.
MemberKind memberKindOf(std::span<const std::byte> bytes);
// "QUOR", "gzip", "zlib".
const char* memberKindName(MemberKind kind);

// What the input holds after its last member: nothing, zero bytes only (the padding tar and
// blocked devices leave, which gzip passes over in silence), or other data.
enum class Trailing { none, zeros, garbage };

// Reads the rest of the source after the last member: zeros to the end, other data up to its
// first byte (what follows it is not read).
Trailing readTrailing(ByteSource& source);

// The name and time a gzip member's header stores (gzip -N).
struct StoredName {
    std::string name;         // the last component of the stored name; empty when none
    std::int64_t mtime = 0;   // seconds since the epoch; 0 when none
};
// From the header at the start of bytes, when it is a whole gzip header.
std::optional<StoredName> gzipStoredName(std::span<const std::byte> bytes);

// Decodes members through libklex's inflate: QUOR frames by libquor (those that mark fresh
// starts on `workers` threads), gzip members and zlib streams by zlib.
class MemberDecoder {
public:
    using Sink = std::function<void(std::span<const std::byte>)>;

    explicit MemberDecoder(unsigned workers) : workers_(workers) {}
    MemberDecoder(const MemberDecoder&) = delete;
    MemberDecoder& operator=(const MemberDecoder&) = delete;
    ~MemberDecoder();

    // Decodes the member of that kind at the source's position up to its end, giving its
    // content to sink (when there is one) in pieces; returns the content size. Throws
    // OperandError for a member cut short or damaged. Progress counts input bytes.
    std::uint64_t decode(ByteSource& source, MemberKind kind, const Sink& sink, Progress& progress);

private:
    z_stream* streamFor(MemberKind kind);

    unsigned workers_;
    // One stream for QUOR frames and one for zlib's formats: a stream zlib has taken stays
    // zlib's across resets, and cannot read a frame.
    z_stream quor_{}, zlib_{};
    bool quorReady_ = false, zlibReady_ = false;
};

// A regular file's first member, in its bytes [start, start + size), read whole and decoded in
// one inflate call (which libklex serves at its engines' speed) when it is a gzip member whose
// content size the file's last four bytes give (as when the member is all of the file) and at
// most kWholeMemberLimit each way: the input it took and its content, given to sink (when there
// is one) in one piece. Empty, with nothing given, when it is anything else or did not decode
// so: the caller then reads it as usual, whose messages stay those of a failure.
inline constexpr std::uint64_t kWholeMemberLimit = 256 << 20;
struct WholeMember {
    std::uint64_t taken;
    std::uint64_t content;
};
std::optional<WholeMember> decodeWholeMember(int fd, std::uint64_t start, std::uint64_t size,
                                             const MemberDecoder::Sink& sink);

}  // namespace cli
