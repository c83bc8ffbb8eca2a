/*
 * Finishes one output in a fixed order: attributes while it still has its temporary name, then the
 * rename, then the input's removal, at once or queued for the batch.
 */
#include "replacement.h"

#include "diagnostics.h"
#include "sync_batch.h"

namespace cli {

void refuseLinkedInput(const InputFile& input, const Options& options) {
    if (!options.keep && !options.force && input.status.st_nlink > 1) {
        throw OperandSkipped("has " + std::to_string(input.status.st_nlink - 1) +
                             " other link(s) -- unchanged (use -k or -f)");
    }
}

std::string completeReplacement(PendingOutput& output, const InputFile& input, const struct stat& attributes,
                                const Options& options, InputFate fate) {
    bool remove = !options.keep && fate == InputFate::removedUnlessKept;
    output.copyAttributes(attributes);
    // Only an input about to go needs its output on the disk first.
    const bool batched = remove && options.sync == SyncMode::batched;
    // Taken before commit(), so that a failure here still leaves the temporary file to the
    // destructor and the final name untouched.
    struct stat written {};
    if (batched && ::fstat(output.fd(), &written) != 0) throwErrno("cannot read the size of " + output.finalPath());
    // Syncs here only in eachFile mode with the input going; a batched input waits for endBatch().
    output.commit(options.force, remove && options.sync == SyncMode::eachFile);
    if (!remove) return " -- created " + output.finalPath();
    if (batched) deferRemoval(output.finalPath(), input.path, static_cast<std::uint64_t>(written.st_size));
    else removeInput(input.path);
    return " -- replaced with " + output.finalPath();
}

}  // namespace cli
