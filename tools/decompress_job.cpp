#include <unistd.h>

#include "diagnostics.h"
#include "file_names.h"
#include "gz_file.h"
#include "input_file.h"
#include "jobs.h"
#include "pending_output.h"
#include "replacement.h"
#include "transfer.h"

namespace cli {
namespace {

// Where the data goes: standard output, nowhere (-t), or a new file next to the input.
enum class Destination { standard_output, nowhere, file };

Destination destination_for(const std::string& operand, const Options& options) {
    if (options.operation == Operation::test) return Destination::nowhere;
    if (options.to_stdout || operand == "-") return Destination::standard_output;
    return Destination::file;
}

// Refusals that gzip users expect before anything is written; returns the output's name.
std::string check_replaceable(const InputFile& input, const Options& options) {
    std::optional<std::string> name = decompressed_name(input.path, options.suffix);
    if (!name) throw NothingToDo("unknown suffix -- ignored");
    refuse_linked_input(input, options);
    refuse_existing(*name, options.force);
    return *name;
}

// gzip's warning for data after the last member: the data before it is good and delivered,
// but the input is not what it claims to be, so it is kept.
constexpr const char* trailing_data_warning = "decompression OK, trailing garbage ignored";

}  // namespace

void decompress_operand(const std::string& operand, const Options& options) {
    Destination destination = destination_for(operand, options);
    InputFile input = open_input(operand, {.follow_links = options.force});
    std::string output_path = destination == Destination::file ? check_replaceable(input, options) : "";

    std::optional<std::uint64_t> compressed;
    if (input.is_regular()) compressed = input.regular_size();
    Progress progress(Progress::display_for(options.verbose), display_name(operand), compressed);
    GzFile reader = GzFile::reader(input.fd.get(), worker_threads(options));
    // Plain data is copied only when asked for, and never counts as a good compressed file.
    bool plain = reader.is_plain();
    if (plain && (!options.force || destination == Destination::nowhere)) {
        throw OperandError("not in a compressed format (neither QUOR nor gzip)");
    }

    std::optional<PendingOutput> output;
    if (destination == Destination::file) output.emplace(output_path);
    int output_fd = output ? output->fd() : destination == Destination::standard_output ? STDOUT_FILENO : -1;
    std::uint64_t produced = decompress_stream(reader, output_fd, progress);
    bool trailing = !plain && reader.had_trailing_data();
    reader.close();

    std::string summary = destination == Destination::nowhere
                              ? std::string(trailing ? "OK, trailing garbage ignored" : "OK")
                              : size_summary(produced, compressed, progress.elapsed_seconds(), false);
    if (output) {
        summary += complete_replacement(*output, input, options,
                                        trailing ? InputFate::kept : InputFate::removed_unless_kept);
    }
    progress.finish(summary);
    if (trailing) report_warning(display_name(operand), trailing_data_warning);
}

}  // namespace cli
