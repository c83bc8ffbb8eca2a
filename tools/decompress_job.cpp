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
enum class Destination { standardOutput, nowhere, file };

Destination destinationFor(const std::string& operand, const Options& options) {
    if (options.operation == Operation::test) return Destination::nowhere;
    if (options.toStdout || operand == "-") return Destination::standardOutput;
    return Destination::file;
}

// Refusals that gzip users expect before anything is written; returns the output's name.
std::string checkReplaceable(const InputFile& input, const Options& options) {
    std::optional<std::string> name = decompressedName(input.path, options.suffix);
    if (!name) throw NothingToDo("unknown suffix -- ignored");
    refuseLinkedInput(input, options);
    refuseExisting(*name, options.force);
    return *name;
}

// gzip's warning for data after the last member: the data before it is good and delivered,
// but the input is not what it claims to be, so it is kept.
constexpr const char* kTrailingDataWarning = "decompression OK, trailing garbage ignored";

}  // namespace

void decompressOperand(const std::string& operand, const Options& options) {
    Destination destination = destinationFor(operand, options);
    InputFile input = openInput(operand, {.followLinks = options.force});
    std::string outputPath = destination == Destination::file ? checkReplaceable(input, options) : "";

    std::optional<std::uint64_t> compressed;
    if (input.isRegular()) compressed = input.regularSize();
    Progress progress(Progress::displayFor(options.verbose), displayName(operand), compressed);
    GzFile reader = GzFile::reader(input.fd.get(), workerThreads(options));
    // Plain data is copied only when asked for, and never counts as a good compressed file.
    bool plain = reader.isPlain();
    if (plain && (!options.force || destination == Destination::nowhere)) {
        throw OperandError("not in a compressed format (neither QUOR nor gzip)");
    }

    std::optional<PendingOutput> output;
    if (destination == Destination::file) output.emplace(outputPath);
    int outputFd = output ? output->fd() : destination == Destination::standardOutput ? STDOUT_FILENO : -1;
    std::uint64_t produced = decompressStream(reader, outputFd, progress);
    bool trailing = !plain && reader.hadTrailingData();
    reader.close();

    std::string summary = destination == Destination::nowhere
                              ? std::string(trailing ? "OK, trailing garbage ignored" : "OK")
                              : sizeSummary(produced, compressed, progress.elapsedSeconds(), false);
    if (output) {
        summary += completeReplacement(*output, input, options,
                                        trailing ? InputFate::kept : InputFate::removedUnlessKept);
    }
    progress.finish(summary);
    if (trailing) reportWarning(displayName(operand), kTrailingDataWarning);
}

}  // namespace cli
