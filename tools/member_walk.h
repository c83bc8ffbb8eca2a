// What a compressed input holds: where its members (QUOR frames and gzip members) end, what
// follows them, and their content sizes. QUOR frames are measured from their frame and block
// headers by libquor's frame walk, without decoding; gzip members record no size up front and
// are decoded to find their end.
#pragma once

#include <cstdint>

#include "byte_source.h"
#include "progress.h"

namespace cli {

struct MemberLayout {
    std::uint64_t members = 0;         // frames and members found
    std::uint64_t membersEnd = 0;     // bytes up to the end of the last one
    std::uint64_t inputEnd = 0;       // bytes in the whole input
    std::uint64_t contentSize = 0;    // their uncompressed bytes, all together

    // Data after the last member that begins no other (a decoder passes over it).
    bool hasTrailingData() const { return inputEnd > membersEnd; }
};

// Walks the input from the source's position to its end. Throws OperandError for a member cut
// short or whose headers are inconsistent. Progress counts input bytes.
MemberLayout walkMembers(ByteSource& source, Progress& progress);

}  // namespace cli
