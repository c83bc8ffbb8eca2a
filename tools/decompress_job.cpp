#include <sys/stat.h>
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
    struct stat existing {};
    if (!options.force && ::lstat(name->c_str(), &existing) == 0) throw OperandSkipped(exists_message(*name));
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

    std::uint64_t produced = 0;
    switch (destination) {
    case Destination::nowhere:
        decompress_stream(reader, -1, progress);
        reader.close();
        progress.finish("OK");
        return;
    case Destination::standard_output:
        produced = decompress_stream(reader, STDOUT_FILENO, progress);
        reader.close();
        progress.finish(size_summary(produced, compressed, progress.elapsed_seconds(), false));
        return;
    case Destination::file:
        break;
    }
    PendingOutput output(output_path);
    produced = decompress_stream(reader, output.fd(), progress);
    reader.close();
    std::string outcome = complete_replacement(output, input, options);
    progress.finish(size_summary(produced, compressed, progress.elapsed_seconds(), false) + outcome);
}

}  // namespace cli
