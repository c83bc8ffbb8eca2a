// The loop that moves data from a descriptor into a gzip-file handle.
#pragma once

#include <cstdint>

#include "gz_file.h"
#include "progress.h"

namespace cli {

// Compresses everything inputFd holds into output; returns the bytes read. Progress counts
// bytes read.
std::uint64_t compressStream(int inputFd, GzFile& output, Progress& progress);

}  // namespace cli
