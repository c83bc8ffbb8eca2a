/*
 * Splits a compressed input into consecutive members and records where each begins, how long it is
 * and how much content it holds. walkMembers looks at the first bytes at the source's position,
 * then either steps through a QUOR frame's headers or decodes the member, which leaves the source
 * at the next one. All steps share that one source, so their order decides what each offset means.
 */
#include "member_walk.h"

#include "diagnostics.h"

namespace cli {
namespace {

[[noreturn]] void corrupt(const std::string& what) {
    throw OperandError("corrupt compressed data (" + what + ")");
}

// libquor's walk reads each header in the window and says how far on the next one is; the
// payloads in between are passed over unread.
QUOR_frameInfo passQuorFrame(ByteSource& source) {
    // Carries the walk's state from one call to the next, so it must start zeroed and be kept for
    // the whole frame.
    QUOR_frameInfo frame{};
    while (!frame.complete) {
        std::span<const std::byte> window = source.peek(QUOR_FRAMEHEADERSIZE_MAX);
        std::size_t step = QUOR_walkFrame(&frame, window.data(), window.size());
        // An error is encoded in step itself, so it must be ruled out before step is used as a
        // distance. The corrupt cases need no break because corrupt never returns.
        switch (QUOR_getErrorCode(step)) {
        case QUOR_error_none: break;
        case QUOR_error_truncated: throw OperandError("unexpected end of file");
        case QUOR_error_corrupt_block: corrupt("block header");
        case QUOR_error_content_size: corrupt("content size");
        default: corrupt("frame header");
        }
        // Fails when a header announces more bytes than the input still has.
        if (!source.skip(step)) throw OperandError("unexpected end of file");
    }
    return frame;
}

}  // namespace

const char* quorMethodName(unsigned method) {
    switch (method) {
    case QUOR_METHOD_STORED: return "stored";
    case QUOR_METHOD_LZ4: return "LZ4";
    case QUOR_METHOD_DEFLATE: return "deflate";
    case QUOR_METHOD_LZMA2: return "LZMA2";
    default: return "unknown";
    }
}

MemberLayout walkMembers(ByteSource& source, Progress& progress) {
    MemberLayout layout;
    std::optional<MemberDecoder> decoder;  // for gzip members and zlib streams, set up once
    for (;;) {
        Member member;
        member.kind = memberKindOf(source.peek(4));
        member.offset = source.offset();
        if (member.kind == MemberKind::none) break;
        if (member.kind == MemberKind::quor) {
            member.frame = passQuorFrame(source);
            member.contentSize = member.frame->contentSize;
        } else {
            if (!decoder) decoder.emplace(1);
            // The empty sink discards the decoded bytes; only their count is kept.
            member.contentSize = decoder->decode(source, member.kind, {}, progress);
        }
        member.compressed = source.offset() - member.offset;
        layout.contentSize += member.contentSize;
        layout.members.push_back(member);
        progress.update(source.offset());
    }
    // Taken before readTrailing, which consumes any zeros that follow and moves the offset.
    layout.membersEnd = source.offset();
    if (!layout.members.empty()) layout.trailing = readTrailing(source);
    // readTrailing stops at the first nonzero byte, so the rest is drained to learn the full input
    // length.
    layout.inputEnd = source.drain();
    return layout;
}

}  // namespace cli
