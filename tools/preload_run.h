// klex run: an existing zlib program run with libklex preloaded.
#pragma once

#include "options.h"

namespace cli {

// Replaces the process with options.operands (program and arguments), with libklex and the
// QUOR codec library ahead of LD_PRELOAD, and the level and compression mode asked for (zlib's
// output when none is) in its environment; returns the exit status only when that fails.
int runWithLibklex(const Options& options);

}  // namespace cli
