/*
 * Guards inputs with several links, and puts a finished output in place before its input is
 * removed.
 */
#include "replacement.h"

#include "diagnostics.h"

namespace cli {

void refuse_linked_input(const InputFile& input, const Options& options) {
    // st_nlink counts this name too, so 3 links are reported as 2 others.
    if (!options.keep && !options.force && input.status.st_nlink > 1) {
        throw OperandSkipped("has " + std::to_string(input.status.st_nlink - 1) +
                             " other link(s) -- unchanged (use -k or -f)");
    }
}

std::string complete_replacement(PendingOutput& output, const InputFile& input, const Options& options,
                                 InputFate fate) {
    // Also serves as commit()'s durable flag: syncing is needed only when the input goes.
    bool remove = !options.keep && fate == InputFate::removed_unless_kept;
    output.copy_attributes(input.status);
    output.commit(options.force, remove);
    if (!remove) return " -- created " + output.final_path();
    remove_input(input.path);
    return " -- replaced with " + output.final_path();
}

}  // namespace cli
