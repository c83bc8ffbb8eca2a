/*
 * Compresses one operand, either to standard output or into a pending file that
 * complete_replacement then finishes. Both ways run through compress_into, which measures the
 * output by the descriptor's position before and after. Only the file way first checks for reasons
 * to refuse; a refusal leaves by exception and so skips the final summary.
 */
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

// Where a regular file's write position is; pipes and devices such as /dev/null tell nothing.
std::optional<std::uint64_t> position(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    // Seeking by 0 from the current position reports it without moving it.
    off_t offset = ::lseek(fd, 0, SEEK_CUR);
    return offset >= 0 ? std::optional<std::uint64_t>(offset) : std::nullopt;
}

struct Sizes {
    std::uint64_t read = 0;
    std::optional<std::uint64_t> written;  // unknown when the output is a pipe
};

Sizes compress_into(int fd, const InputFile& input, const Options& options, Progress& progress) {
    // Standard output may be a file that already holds data, so the start need not be 0: from 100
    // to 350, 250 bytes were written.
    std::optional<std::uint64_t> start = position(fd);
    GzFile output = GzFile::writer(fd, compression_level(options), worker_threads(options));
    Sizes sizes;
    sizes.read = compress_stream(input.fd.get(), output, progress);
    output.close();
    // Taken after close, so that bytes written by close are counted too; fd must still be open
    // here.
    std::optional<std::uint64_t> end = position(fd);
    if (start && end) sizes.written = *end - *start;
    return sizes;
}

// Refusals that gzip users expect before anything is written.
void check_replaceable(const InputFile& input, const std::string& output_path, const Options& options) {
    std::string suffix = compressed_suffix(options);
    if (has_suffix(input.path, suffix)) throw NothingToDo("already has " + suffix + " suffix -- unchanged");
    refuse_linked_input(input, options);
    refuse_existing(output_path, options.force);
}

}  // namespace

void compress_operand(const std::string& operand, const Options& options) {
    bool to_stdout = options.to_stdout || operand == "-";
    InputFile input = open_input(operand, {.follow_links = options.force});
    std::optional<std::uint64_t> total;
    if (input.is_regular()) total = input.regular_size();
    Progress progress(Progress::display_for(options.verbose), display_name(operand), total);

    if (to_stdout) {
        Sizes sizes = compress_into(STDOUT_FILENO, input, options, progress);
        progress.finish(size_summary(sizes.read, sizes.written, progress.elapsed_seconds(), true));
        return;
    }
    std::string output_path = input.path + compressed_suffix(options);
    // Runs before the pending output is constructed, so that a refusal comes before any output is
    // begun.
    check_replaceable(input, output_path, options);
    PendingOutput output(output_path);
    Sizes sizes = compress_into(output.fd(), input, options, progress);
    // Its text is part of the summary, so the replacement completes before success is reported.
    std::string outcome = complete_replacement(output, input, options);
    progress.finish(size_summary(sizes.read, sizes.written, progress.elapsed_seconds(), true) + outcome);
}

}  // namespace cli
