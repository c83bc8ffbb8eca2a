// The loops that move data between descriptors and gzip-file handles.
#pragma once

#include <cstdint>

#include "gz_file.h"
#include "progress.h"

namespace cli {

// Compresses everything input_fd holds into output; returns the bytes read. Progress counts
// bytes read.
std::uint64_t compress_stream(int input_fd, GzFile& output, Progress& progress);

// Decompresses input into output_fd, or nowhere when output_fd is -1; returns the bytes
// produced. Progress counts compressed bytes taken where the input can tell, else bytes
// produced.
std::uint64_t decompress_stream(GzFile& input, int output_fd, Progress& progress);

}  // namespace cli
