/*
 * Measures compressed operands one at a time and shows their sizes as table rows or as a single
 * JSON document. Listing::add opens an operand, has its members walked, works out the output name,
 * then updates the running totals and either prints the row at once or keeps a JSON object.
 * Listing::finish belongs after the last add, because it prints from those totals and kept
 * objects. An operand that fails to open or measure throws before the totals change, so it is not
 * counted.
 */
#include <cinttypes>
#include <cstdio>

#include "byte_source.h"
#include "diagnostics.h"
#include "file_names.h"
#include "input_file.h"
#include "jobs.h"
#include "member_walk.h"

namespace cli {
namespace {

// Space saved as a share of the uncompressed size: 250 bytes from 1000 gives 75.0, and 1200 from
// 1000 gives -20.0, since the result may be negative. Empty content gives 0.0 instead of a
// division by zero.
double savedPercent(std::uint64_t compressed, std::uint64_t uncompressed) {
    return uncompressed ? 100.0 * (1.0 - double(compressed) / double(uncompressed)) : 0.0;
}

void printRow(std::uint64_t compressed, std::uint64_t uncompressed, const std::string& name) {
    std::printf("%19" PRIu64 " %19" PRIu64 " %5.1f%% %s\n", compressed, uncompressed,
                savedPercent(compressed, uncompressed), name.c_str());
}

// Sizes from the frame and block headers of QUOR frames, without decoding them; gzip members
// and zlib streams record no size up front and are decoded. A pipe is read once, in order.
MemberLayout measure(const InputFile& input, Progress& progress) {
    // Stays empty for a pipe or device, whose size is not known beforehand.
    std::optional<std::uint64_t> end;
    if (input.isRegular()) end = input.start + input.regularSize();
    ByteSource source(input.fd.get(), input.start, end);
    MemberLayout layout = walkMembers(source, progress);
    // The walk drains the input even when it recognizes nothing, so inputEnd separates an empty
    // input from one in another format.
    if (layout.members.empty()) {
        if (layout.inputEnd == 0) throw OperandError("unexpected end of file");
        throw OperandError("not in a compressed format (neither QUOR, gzip nor zlib)");
    }
    return layout;
}

// The name listed: the one the input decompresses to (with -N a gzip header's stored name).
std::string listedName(const InputFile& input, const Options& options) {
    if (input.isStdin()) return "stdout";
    if (options.restoreName && input.isRegular()) {
        // A second source starts over at input.start, because measure has already gone through the
        // data. That needs a file that can be read again, hence the isRegular test above.
        ByteSource source(input.fd.get(), input.start, input.start + input.regularSize());
        // A header whose name does not end within these 64 KiB yields no stored name, and the name
        // then comes from the suffix rule below.
        std::optional<StoredName> stored = gzipStoredName(source.peek(64 * 1024));
        // The stored name replaces only the last path component: dir/a.gz holding b.txt gives
        // dir/b.txt. Without a slash, npos + 1 wraps to 0 and the prefix is empty.
        if (stored && !stored->name.empty()) return input.path.substr(0, input.path.find_last_of('/') + 1) + stored->name;
    }
    return decompressedName(input.path, options.suffix).value_or(input.path);
}

// "256KiB": one column of the member lines.
std::string compactSize(std::uint64_t bytes) {
    std::string text = humanSize(double(bytes));
    // A space inside the value would make it look like two columns.
    std::erase(text, ' ');
    return text;
}

// Null means a QUOR frame that carries no checksum; the table shows it as "none" and JSON as null.
// The frame is dereferenced unchecked, relying on walkMembers to set it for every QUOR member.
const char* checksumName(const Member& member) {
    switch (member.kind) {
    case MemberKind::quor: return member.frame->checksumFlag ? "XXH3" : nullptr;
    case MemberKind::gzip: return "CRC-32";
    case MemberKind::zlib: return "Adler-32";
    case MemberKind::none: break;
    }
    return nullptr;
}

// -l -v: a line for each member under the file's row.
void printMembers(const MemberLayout& layout) {
    std::printf("%10s %5s %8s %19s %19s %8s %10s %12s %9s\n", "member", "kind", "method", "compressed",
                "uncompressed", "blocks", "block_size", "fresh_starts", "checksum");
    std::uint64_t number = 0;
    for (const Member& member : layout.members) {
        const char* checksum = checksumName(member);
        if (member.frame) {
            const QUOR_frameInfo& frame = *member.frame;
            std::printf("%10" PRIu64 " %5s %8s %19" PRIu64 " %19" PRIu64 " %8llu %10s %12llu %9s\n", ++number, "QUOR",
                        quorMethodName(frame.method), member.compressed, member.contentSize, frame.blockCount,
                        compactSize(frame.blockSize).c_str(), frame.freshStartCount, checksum ? checksum : "none");
        } else {
            // The checksum needs no null test here: members without a frame are gzip or zlib, and
            // both have a name.
            std::printf("%10" PRIu64 " %5s %8s %19" PRIu64 " %19" PRIu64 " %8s %10s %12s %9s\n", ++number,
                        memberKindName(member.kind), "deflate", member.compressed, member.contentSize, "-", "-", "-",
                        checksum);
        }
    }
}

// Quotes the text for JSON. Bytes from 0x20 up, other than the quote and backslash, are copied as
// they are, so UTF-8 sequences stay intact. The cast to unsigned char matters where char is
// signed: such bytes would otherwise be negative and be taken for control characters.
std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string jsonNumber(std::uint64_t n) {
    return std::to_string(n);
}

const char* trailingName(Trailing trailing) {
    switch (trailing) {
    case Trailing::zeros: return "zeros";
    case Trailing::garbage: return "garbage";
    case Trailing::none: break;
    }
    return "none";
}

std::string jsonMember(const Member& member) {
    const char* checksum = checksumName(member);
    std::string out = "{\"kind\":" + jsonString(memberKindName(member.kind)) + ",\"offset\":" + jsonNumber(member.offset) +
                      ",\"compressed\":" + jsonNumber(member.compressed) +
                      ",\"uncompressed\":" + jsonNumber(member.contentSize);
    if (member.frame) {
        const QUOR_frameInfo& frame = *member.frame;
        // The unknown marker is a reserved value, not a size, so it is written as null. The
        // "uncompressed" key still gives the size the walk found.
        const bool recorded = frame.recordedContentSize != QUOR_CONTENTSIZE_UNKNOWN;
        out += ",\"method\":" + jsonString(quorMethodName(frame.method)) +
               ",\"single_block\":" + (frame.singleBlock ? "true" : "false") +
               ",\"blocks\":" + jsonNumber(frame.blockCount) + ",\"block_size\":" + jsonNumber(frame.blockSize) +
               ",\"marks_fresh_starts\":" + (frame.marksFreshStarts ? "true" : "false") +
               ",\"fresh_starts\":" + jsonNumber(frame.freshStartCount) +
               ",\"recorded_content_size\":" + (recorded ? jsonNumber(frame.recordedContentSize) : "null") +
               ",\"dictionary_id\":" + jsonNumber(frame.dictID) +
               ",\"lzma2_dictionary_size\":" + jsonNumber(frame.lzma2DictSize);
    } else {
        out += ",\"method\":\"deflate\"";
    }
    out += std::string(",\"checksum\":") + (checksum ? jsonString(checksum) : "null") + "}";
    return out;
}

}  // namespace

void Listing::add(const std::string& operand, const Options& options, InputRules rules) {
    InputFile input = openInput(operand, rules);
    std::optional<std::uint64_t> total;
    if (input.isRegular()) total = input.regularSize();
    // The live line goes on standard error; with --json, -v asks for no detail.
    Progress progress(Progress::displayFor(options.verbose && !options.json), displayName(operand), total);
    MemberLayout layout = measure(input, progress);
    std::string name = listedName(input, options);
    ++files_;
    // Counts the whole input, trailing bytes included, so it can exceed the sum of the members'
    // compressed sizes.
    compressed_ += layout.inputEnd;
    uncompressed_ += layout.contentSize;
    if (options.json) {
        std::string entry = "{\"name\":" + jsonString(displayName(operand)) + ",\"uncompressed_name\":" + jsonString(name) +
                            ",\"compressed\":" + jsonNumber(layout.inputEnd) +
                            ",\"uncompressed\":" + jsonNumber(layout.contentSize) +
                            ",\"trailing\":" + jsonString(trailingName(layout.trailing)) + ",\"members\":[";
        for (std::size_t i = 0; i < layout.members.size(); ++i) {
            if (i > 0) entry += ',';
            entry += jsonMember(layout.members[i]);
        }
        entry += "]}";
        json_.push_back(entry);
    } else {
        // One heading serves all plain rows. With -v each file needs its own, because the member
        // table of the previous file comes in between.
        if (files_ == 1 || options.verbose) {
            std::printf("%19s %19s %6s %s\n", "compressed", "uncompressed", "ratio", "uncompressed_name");
        }
        printRow(layout.inputEnd, layout.contentSize, name);
        if (options.verbose) printMembers(layout);
    }
    // Garbage after the last member does not stop the listing: the sizes are already printed or
    // stored. Trailing zeros pass without a warning and show only in the JSON "trailing" field.
    if (layout.trailing == Trailing::garbage) reportWarning(displayName(operand), "trailing garbage ignored");
}

// With JSON the document is printed even when no file was listed, with an empty array and zero
// totals. The table gets a totals row only from two files on, as a single row is its own total.
void Listing::finish(const Options& options) const {
    if (options.json) {
        std::printf("{\"files\":[");
        for (std::size_t i = 0; i < json_.size(); ++i) std::printf("%s%s", i ? "," : "", json_[i].c_str());
        std::printf("],\"totals\":{\"files\":%d,\"compressed\":%" PRIu64 ",\"uncompressed\":%" PRIu64 "}}\n", files_,
                    compressed_, uncompressed_);
        return;
    }
    if (files_ > 1) {
        if (options.verbose) std::printf("%19s %19s %6s %s\n", "compressed", "uncompressed", "ratio", "uncompressed_name");
        // The percentage comes from the summed sizes, not from an average of the rows: 10 of 100
        // and 900 of 1000 give 910 of 1100, or 17.3%.
        printRow(compressed_, uncompressed_, "(totals)");
    }
}

}  // namespace cli
