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

std::string output_path_for(const InputFile& input, const Options& options) {
    std::optional<std::string> name = decompressed_name(input.path, options.suffix);
    if (!name) throw OperandSkipped("unknown suffix -- ignored");
    refuse_existing(*name, options.force);
    return *name;
}

}  // namespace

void decompress_operand(const std::string& operand, const Options& options) {
    Destination destination = destination_for(operand, options);
    InputFile input = open_input(operand, {.follow_links = options.force,
                                           .allow_special = destination != Destination::file});
    std::string output_path = destination == Destination::file ? output_path_for(input, options) : "";

    std::optional<std::uint64_t> compressed;
    if (input.is_regular()) compressed = static_cast<std::uint64_t>(input.status.st_size);
    Progress progress(Progress::display_for(options.verbose), display_name(operand), compressed);
    GzFile reader = GzFile::reader(input.fd.get());
    // Plain data is copied only when asked for, and never counts as a good compressed file.
    if (reader.is_plain() && (!options.force || destination == Destination::nowhere)) {
        throw OperandError("not in a compressed format (neither QUOR nor gzip)");
    }

    if (destination != Destination::file) {
        int output_fd = destination == Destination::standard_output ? STDOUT_FILENO : -1;
        std::uint64_t produced = decompress_stream(reader, output_fd, progress);
        reader.close();
        progress.finish(destination == Destination::nowhere
                            ? "OK"
                            : size_summary(produced, compressed, progress.elapsed_seconds(), false));
        return;
    }
    PendingOutput output(output_path);
    std::uint64_t produced = decompress_stream(reader, output.fd(), progress);
    reader.close();
    std::string outcome = complete_replacement(output, input, options);
    progress.finish(size_summary(produced, compressed, progress.elapsed_seconds(), false) + outcome);
}

}  // namespace cli
