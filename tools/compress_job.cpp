/*
 * Compresses one operand to standard output or to a file named after the input. compressOperand
 * opens the input, settles the destination and passes a descriptor to compressInto, which picks
 * the parallel gzip coder or a GzFile stream and works out the sizes for the closing summary. For
 * a file, the refusals come before PendingOutput is made, and completeReplacement runs only once
 * compression has returned without throwing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "counted_output.h"
#include "diagnostics.h"
#include "file_names.h"
#include "gz_file.h"
#include "input_file.h"
#include "jobs.h"
#include "parallel_gzip.h"
#include "pending_output.h"
#include "replacement.h"
#include "transfer.h"

namespace cli {
namespace {

// Where a regular file's write position is; pipes and devices such as /dev/null tell nothing.
std::optional<std::uint64_t> position(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    off_t offset = ::lseek(fd, 0, SEEK_CUR);
    return offset >= 0 ? std::optional<std::uint64_t>(offset) : std::nullopt;
}

struct Sizes {
    std::uint64_t read = 0;
    std::optional<std::uint64_t> written;  // known for files, and for anything else under -v
};

// -v reports the bytes written: a file's position tells them, anything else is counted on
// the way.
Sizes compressInto(int fd, const InputFile& input, const Options& options, Progress& progress) {
    std::optional<std::uint64_t> start = position(fd);
    std::optional<CountedOutput> counted;
    // The counter costs a pipe and a thread, so it is set up only where no position can be had and
    // -v wants the figure.
    if (!start && options.verbose) counted.emplace(fd);
    const int target = counted ? counted->fd() : fd;
    Sizes sizes;
    if (options.gzip && !options.rsyncable) {
        sizes.read = compressGzipParallel(input.fd.get(), target, compressionLevel(options), workerThreads(options), progress);
    } else {
        GzFile output = GzFile::writer(target, compressionLevel(options), workerThreads(options));
        std::optional<ContentCuts> cuts;
        if (options.rsyncable) cuts.emplace();
        sizes.read = compressStream(input.fd.get(), output, progress, cuts ? &*cuts : nullptr);
        // This also closes the handle's duplicate of target. When target is the counter's pipe,
        // finish() joins a thread that reads until no write end is open, so a handle still open by
        // then would hang it.
        output.close();
    }
    if (counted) sizes.written = counted->finish();
    std::optional<std::uint64_t> end = position(fd);
    // The difference is taken because the output may not begin at 0: a position going from 100 to
    // 350 means 250 bytes written.
    if (start && end) sizes.written = *end - *start;
    return sizes;
}

// Refusals that gzip users expect before anything is written.
void checkReplaceable(const InputFile& input, const std::string& outputPath, const Options& options) {
    std::string suffix = compressedSuffix(options);
    if (hasSuffix(input.path, suffix)) throw NothingToDo("already has " + suffix + " suffix -- unchanged");
    refuseLinkedInput(input, options);
    refuseExisting(outputPath, options.force);
}

}  // namespace

void compressOperand(const std::string& operand, const Options& options, InputRules rules) {
    // An operand of "-" has no path to build an output name from, so it goes to standard output
    // even without the option.
    bool toStdout = options.toStdout || operand == "-";
    InputFile input = openInput(operand, rules);
    std::optional<std::uint64_t> total;
    if (input.isRegular()) total = input.regularSize();
    Progress progress(Progress::displayFor(options.verbose), displayName(operand), total);

    if (toStdout) {
        Sizes sizes = compressInto(STDOUT_FILENO, input, options, progress);
        progress.finish(sizeSummary(sizes.read, sizes.written, progress.elapsedSeconds(), true));
        return;
    }
    std::string outputPath = input.path + compressedSuffix(options);
    checkReplaceable(input, outputPath, options);
    PendingOutput output(outputPath);
    Sizes sizes = compressInto(output.fd(), input, options, progress);
    std::string outcome = completeReplacement(output, input, input.status, options);
    progress.finish(sizeSummary(sizes.read, sizes.written, progress.elapsedSeconds(), true) + outcome);
}

}  // namespace cli
