// The loops that move data between descriptors and gzip-file handles.
#pragma once

#include <cstdint>

#include "gz_file.h"
#include "progress.h"

namespace cli {

// Compresses everything inputFd holds into output; returns the bytes read. Progress counts
// bytes read.
std::uint64_t compressStream(int inputFd, GzFile& output, Progress& progress);

// Decompresses input into outputFd, or nowhere when outputFd is -1; returns the bytes
// produced. Progress counts compressed bytes taken where the input can tell, else bytes
// produced.
std::uint64_t decompressStream(GzFile& input, int outputFd, Progress& progress);

}  // namespace cli
