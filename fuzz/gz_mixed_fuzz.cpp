// The gzip-file reader over files that mix QUOR frames and gzip members, built from pieces the
// fuzzer chooses: each piece is a QUOR frame, a gzip member, or a gzip member whose body is a
// QUOR frame, of fuzzer data, intact, with one byte changed, or cut short; trailing bytes may
// follow the last piece. The file is read back with z_gzread in requests of fuzzer-chosen sizes.
//
// When nothing was damaged the reader must deliver exactly the pieces' contents, in whatever
// order the kinds come, end cleanly, and report trailing data that does not start a member.
// Damaged files must only end in an answer, without a crash, an out-of-bounds access or a leak.
//
// Input: two bytes of settings (buffer size; four request sizes), then pieces: a control byte
// (bit 0: gzip member, else QUOR frame; bits 1-2: intact, one byte changed, cut short, or the
// end of the pieces, after which every remaining byte is trailing data; bits 3-7: level and
// repeat count, and for a QUOR frame bit 7 wraps it in a gzip header and trailer), a length
// byte, a damage-position byte and the data.
#include <gzguts.h>
#include <klex.h>
#include <quor.h>

#include "support/check.h"
#include "../tests/support/system_zlib.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr size_t kMaxContent = size_t{1} << 19;
constexpr unsigned kBuffers[8] = {0, 2, 3, 64, 1024, 8192, 8192, 65536};  // 0: the default
constexpr unsigned kRequests[8] = {1, 2, 7, 100, 4096, 16384, 65536, 1 << 18};

Bytes quor_frame(const Bytes& content, int level) {
    Bytes frame(QUOR_compressBound(content.size()));
    const size_t size = QUOR_compress(frame.data(), frame.size(), content.data(), content.size(), level);
    CHECK(!QUOR_isError(size));
    frame.resize(size);
    return frame;
}

// A gzip member written by the system zlib itself.
Bytes gzip_member(const Bytes& content, int level) {
    z_stream strm{};
    CHECK(SYSTEM_ZLIB(deflateInit2_)(&strm, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                                     static_cast<int>(sizeof strm)) == Z_OK);
    Bytes member(SYSTEM_ZLIB(deflateBound)(&strm, content.size()));
    strm.next_in = const_cast<Bytef*>(content.data());
    strm.avail_in = static_cast<uInt>(content.size());
    strm.next_out = member.data();
    strm.avail_out = static_cast<uInt>(member.size());
    CHECK(SYSTEM_ZLIB(deflate)(&strm, Z_FINISH) == Z_STREAM_END);
    member.resize(strm.total_out);
    SYSTEM_ZLIB(deflateEnd)(&strm);
    return member;
}

// The QUOR frame in a gzip header (no optional fields) and a trailer of its content's crc32
// and length.
Bytes gzip_wrapped(const Bytes& frame, const Bytes& content) {
    Bytes member = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    member.insert(member.end(), frame.begin(), frame.end());
    const uLong crc = SYSTEM_ZLIB(crc32)(0, content.data(), static_cast<uInt>(content.size()));
    for (const uLong value : {crc, static_cast<uLong>(content.size())})
        for (int i = 0; i < 4; ++i) member.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return member;
}

// A gzip member starts with its two magic bytes, a QUOR frame with its whole four-byte magic.
bool starts_a_member(const unsigned char* bytes, size_t size) {
    return (size >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B) ||
           (size >= 4 && bytes[0] == 0x28 && bytes[1] == 0xB5 && bytes[2] == 0x2F && bytes[3] == 0xFD);
}

// The file and what an intact read of it must give.
struct Plan {
    Bytes file;
    Bytes content;           // the contents of every piece, in order
    bool damaged = false;
    bool trailing_member_start = false;  // trailing data that looks like another member
    bool trailing = false;               // trailing data after at least one piece
};

Plan build(const std::uint8_t* data, size_t size, size_t pos) {
    Plan plan;
    size_t pieces = 0;
    while (pos + 3 <= size) {
        const unsigned control = data[pos];
        const unsigned kind = (control >> 1) & 3;
        if (kind == 3) {  // the end of the pieces: the rest is trailing data
            ++pos;
            break;
        }
        const size_t length = std::min<size_t>(data[pos + 1], size - pos - 3);
        const unsigned where = data[pos + 2];
        const unsigned extra = control >> 3;  // 0..31
        const unsigned char* bytes = data + pos + 3;
        pos += 3 + length;
        Bytes content;
        for (unsigned i = 0; i <= extra * 4 && plan.content.size() + content.size() + length <= kMaxContent; ++i) {
            content.insert(content.end(), bytes, bytes + length);
        }
        const bool gzip = (control & 1) != 0;
        Bytes piece = gzip ? gzip_member(content, static_cast<int>(extra % 10)) : quor_frame(content, static_cast<int>(extra % 12) - 2);
        if (!gzip && (extra & 16) != 0) piece = gzip_wrapped(piece, content);
        if (kind == 1) {
            piece[where % piece.size()] ^= static_cast<unsigned char>(1 + (extra & 0x7F));
            plan.damaged = true;
        } else if (kind == 2) {
            piece.resize(where % piece.size());
            plan.damaged = true;
        }
        plan.file.insert(plan.file.end(), piece.begin(), piece.end());
        plan.content.insert(plan.content.end(), content.begin(), content.end());
        ++pieces;
    }
    if (pos < size) {
        plan.trailing_member_start = starts_a_member(data + pos, size - pos);
        plan.trailing = pieces > 0;
        plan.file.insert(plan.file.end(), data + pos, data + size);
        if (pieces == 0 && !plan.trailing_member_start) {
            // No piece at all: the file is plain data and reads back as it is.
            plan.content.assign(data + pos, data + size);
        }
    }
    return plan;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const Plan plan = build(data, size, 2);
    const unsigned requests[4] = {kRequests[data[1] & 7], kRequests[(data[1] >> 2) & 7], kRequests[(data[1] >> 4) & 7],
                                  kRequests[(data[1] >> 5) & 7]};

    // The file lives in memory; the handle owns the descriptor from gzdopen on.
    const int fd = memfd_create("gz_mixed_fuzz", MFD_CLOEXEC);
    CHECK(fd >= 0);
    for (size_t done = 0; done < plan.file.size();) {
        const ssize_t wrote = write(fd, plan.file.data() + done, plan.file.size() - done);
        CHECK(wrote > 0);
        done += static_cast<size_t>(wrote);
    }
    CHECK(lseek(fd, 0, SEEK_SET) == 0);
    gzFile in = gzdopen(fd, "rb");
    CHECK(in != nullptr);
    if (kBuffers[data[0] & 7] != 0) CHECK(gzbuffer(in, kBuffers[data[0] & 7]) == 0);

    Bytes out, buffer(1 << 18);
    int got = 0;
    for (size_t call = 0; out.size() <= plan.content.size() + 65536; ++call) {
        got = gzread(in, buffer.data(), requests[call % 4]);
        if (got <= 0) break;
        CHECK(static_cast<unsigned>(got) <= requests[call % 4]);
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    int errnum = Z_OK;
    CHECK(gzerror(in, &errnum) != nullptr);
    const bool trailing = KLEX_gzTrailingData(in);
    const int closed = gzclose(in);
    if (plan.damaged || plan.trailing_member_start) {
        CHECK(got <= 0 || out.size() > plan.content.size() + 65536);
        return 0;
    }
    // Members of both kinds in any order read back whole.
    CHECK(got == 0 && errnum == Z_OK && closed == Z_OK);
    CHECK(out == plan.content);
    CHECK(trailing == plan.trailing);
    return 0;
}
