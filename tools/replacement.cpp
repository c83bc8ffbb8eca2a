#include "replacement.h"

#include "diagnostics.h"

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
    output.commit(options.force, remove);
    if (!remove) return " -- created " + output.finalPath();
    removeInput(input.path);
    return " -- replaced with " + output.finalPath();
}

}  // namespace cli
