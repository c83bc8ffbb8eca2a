// What a compressed input holds: its members (QUOR frames, gzip members, zlib streams), where
// each ends, what follows the last, and their content sizes. QUOR frames are measured from
// their frame and block headers by libquor's frame walk, without decoding; gzip members and
// zlib streams record no size up front and are decoded to find their end.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <quor.h>

#include "byte_source.h"
#include "members.h"
#include "progress.h"

namespace cli {

struct Member {
    MemberKind kind = MemberKind::none;
    std::uint64_t offset = 0;       // where it begins in the input
    std::uint64_t compressed = 0;   // its bytes
    std::uint64_t contentSize = 0;  // its uncompressed bytes
    std::optional<QUOR_frameInfo> frame;  // QUOR frames: what their headers say
};

struct MemberLayout {
    std::vector<Member> members;
    std::uint64_t membersEnd = 0;   // bytes up to the end of the last member
    std::uint64_t inputEnd = 0;     // bytes in the whole input
    std::uint64_t contentSize = 0;  // their uncompressed bytes, all together
    Trailing trailing = Trailing::none;
};

// Walks the input from the source's position to its end. Throws OperandError for a member cut
// short or whose headers are inconsistent. Progress counts input bytes.
MemberLayout walkMembers(ByteSource& source, Progress& progress);

// QUOR_METHOD_* as a word: "stored", "LZ4", "deflate", "LZMA2".
const char* quorMethodName(unsigned method);

}  // namespace cli
