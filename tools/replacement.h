// FILE -> OUTPUT, the same both ways: the refusals checked before any work, and the last step,
// where the output takes the input's attributes and its final name, then the input goes
// unless -k.
#pragma once

#include <string>

#include "input_file.h"
#include "options.h"
#include "pending_output.h"

namespace cli {

// An input with other hard links is not replaced (removing this name would not free the
// data, and the other names would still show the old contents) unless -k or -f.
void refuseLinkedInput(const InputFile& input, const Options& options);

// What becomes of the input once its output is complete.
enum class InputFate { removedUnlessKept, kept };

// Returns the end of the summary line: " -- replaced with OUTPUT" or " -- created OUTPUT".
// The output takes the permissions, owner and times of attributes (the input's, or with -N
// the time a gzip header stores). Before an input is removed, the output and the directory
// entry naming it are on the disk (sync_batch.h; with --synchronous, synced one by one; with
// --no-sync, left to the system).
std::string completeReplacement(PendingOutput& output, const InputFile& input, const struct stat& attributes,
                                const Options& options, InputFate fate = InputFate::removedUnlessKept);

}  // namespace cli
