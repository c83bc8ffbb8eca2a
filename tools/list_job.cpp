#include <cinttypes>
#include <cstdio>
#include <unistd.h>

#include <quor.h>

#include "diagnostics.h"
#include "file_names.h"
#include "gz_file.h"
#include "input_file.h"
#include "jobs.h"
#include "transfer.h"

namespace cli {
namespace {

void print_row(std::uint64_t compressed, std::uint64_t uncompressed, const std::string& name) {
    double saved = uncompressed ? 100.0 * (1.0 - double(compressed) / double(uncompressed)) : 0.0;
    std::printf("%19" PRIu64 " %19" PRIu64 " %5.1f%% %s\n", compressed, uncompressed, saved, name.c_str());
}

// Counts by decoding: always right, for several frames and members too.
std::uint64_t decoded_size(const InputFile& input) {
    GzFile reader = GzFile::reader(input.fd.get());
    if (reader.is_plain()) throw OperandError("not in a compressed format (neither QUOR nor gzip)");
    Progress silent(Progress::Display::none, {}, std::nullopt);
    std::uint64_t size = decompress_stream(reader, -1, silent);
    reader.close();
    return size;
}

}  // namespace

void Listing::add(const std::string& operand, const Options& options) {
    InputFile input = open_input(operand, {.follow_links = options.force, .allow_special = false});
    if (!input.is_regular()) throw OperandSkipped("is not a regular file -- ignored");
    std::uint64_t compressed = static_cast<std::uint64_t>(input.status.st_size);
    std::uint64_t uncompressed = decoded_size(input);
    if (files_++ == 0) std::printf("%19s %19s %6s %s\n", "compressed", "uncompressed", "ratio", "uncompressed_name");
    std::string name = input.is_stdin() ? "stdout" : decompressed_name(input.path, options.suffix).value_or(input.path);
    print_row(compressed, uncompressed, name);
    compressed_ += compressed;
    uncompressed_ += uncompressed;
}

void Listing::print_totals() const {
    if (files_ > 1) print_row(compressed_, uncompressed_, "(totals)");
}

}  // namespace cli
