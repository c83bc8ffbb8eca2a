#include "replacement.h"

namespace cli {

std::string complete_replacement(PendingOutput& output, const InputFile& input, const Options& options) {
    output.copy_attributes(input.status);
    output.commit(options.force);
    if (options.keep) return " -- created " + output.final_path();
    remove_input(input.path);
    return " -- replaced with " + output.final_path();
}

}  // namespace cli
