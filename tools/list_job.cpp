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

void printRow(std::uint64_t compressed, std::uint64_t uncompressed, const std::string& name) {
    double saved = uncompressed ? 100.0 * (1.0 - double(compressed) / double(uncompressed)) : 0.0;
    std::printf("%19" PRIu64 " %19" PRIu64 " %5.1f%% %s\n", compressed, uncompressed, saved, name.c_str());
}

// Sizes from the frame and block headers of QUOR frames, without decoding them; gzip members
// record no size up front and are decoded. A pipe is read once, in order.
MemberLayout measure(const InputFile& input, Progress& progress) {
    std::optional<std::uint64_t> end;
    if (input.isRegular()) end = input.start + input.regularSize();
    ByteSource source(input.fd.get(), input.start, end);
    MemberLayout layout = walkMembers(source, progress);
    if (layout.members == 0) throw OperandError("not in a compressed format (neither QUOR nor gzip)");
    return layout;
}

}  // namespace

void Listing::add(const std::string& operand, const Options& options) {
    InputFile input = openInput(operand, {.followLinks = options.force});
    std::optional<std::uint64_t> total;
    if (input.isRegular()) total = input.regularSize();
    Progress progress(Progress::displayFor(options.verbose), displayName(operand), total);
    MemberLayout layout = measure(input, progress);
    if (files_++ == 0) std::printf("%19s %19s %6s %s\n", "compressed", "uncompressed", "ratio", "uncompressed_name");
    std::string name = input.isStdin() ? "stdout" : decompressedName(input.path, options.suffix).value_or(input.path);
    printRow(layout.inputEnd, layout.contentSize, name);
    compressed_ += layout.inputEnd;
    uncompressed_ += layout.contentSize;
    if (layout.hasTrailingData()) reportWarning(displayName(operand), "trailing garbage ignored");
}

void Listing::printTotals() const {
    if (files_ > 1) printRow(compressed_, uncompressed_, "(totals)");
}

}  // namespace cli
