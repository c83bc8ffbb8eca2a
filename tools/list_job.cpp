/*
 * Measures each operand's members, prints one table row for it and adds its sizes to totals kept
 * in the Listing. An operand that fails leaves by exception before the heading, the row and the
 * totals, so it is neither shown nor counted.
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

void print_row(std::uint64_t compressed, std::uint64_t uncompressed, const std::string& name) {
    // 250 bytes from 1000 give 75.0; 1200 from 1000 give -20.0. Empty content gives 0.0 instead of
    // a division by zero.
    double saved = uncompressed ? 100.0 * (1.0 - double(compressed) / double(uncompressed)) : 0.0;
    std::printf("%19" PRIu64 " %19" PRIu64 " %5.1f%% %s\n", compressed, uncompressed, saved, name.c_str());
}

// Sizes from the frame and block headers of QUOR frames, without decoding them; gzip members
// record no size up front and are decoded. A pipe is read once, in order.
MemberLayout measure(const InputFile& input, Progress& progress) {
    std::optional<std::uint64_t> end;
    if (input.is_regular()) end = input.start + input.regular_size();
    ByteSource source(input.fd.get(), input.start, end);
    MemberLayout layout = walk_members(source, progress);
    // Also reached by an empty input, which has no first member.
    if (layout.members == 0) throw OperandError("not in a compressed format (neither QUOR nor gzip)");
    return layout;
}

}  // namespace

void Listing::add(const std::string& operand, const Options& options) {
    InputFile input = open_input(operand, {.follow_links = options.force});
    std::optional<std::uint64_t> total;
    if (input.is_regular()) total = input.regular_size();
    Progress progress(Progress::display_for(options.verbose), display_name(operand), total);
    MemberLayout layout = measure(input, progress);
    if (files_++ == 0) std::printf("%19s %19s %6s %s\n", "compressed", "uncompressed", "ratio", "uncompressed_name");
    std::string name = input.is_stdin() ? "stdout" : decompressed_name(input.path, options.suffix).value_or(input.path);
    // input_end counts trailing data too, so the ratio covers the whole input.
    print_row(layout.input_end, layout.content_size, name);
    compressed_ += layout.input_end;
    uncompressed_ += layout.content_size;
    if (layout.has_trailing_data()) report_warning(display_name(operand), "trailing garbage ignored");
}

void Listing::print_totals() const {
    // After a single row the totals would only repeat it.
    if (files_ > 1) print_row(compressed_, uncompressed_, "(totals)");
}

}  // namespace cli
