// The last step of FILE -> OUTPUT, the same both ways: the output takes the input's attributes
// and its final name, then the input goes unless -k.
#pragma once

#include <string>

#include "input_file.h"
#include "options.h"
#include "pending_output.h"

namespace cli {

// Returns the end of the summary line: " -- replaced with OUTPUT" or " -- created OUTPUT".
std::string complete_replacement(PendingOutput& output, const InputFile& input, const Options& options);

}  // namespace cli
