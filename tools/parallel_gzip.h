// --gzip compression on worker threads: one gzip member that every gzip reader reads, coded in
// pieces of kPiece bytes, each with the 32 KiB of input before it as its dictionary and ended on
// a byte boundary (a sync flush; the last piece ends the stream), joined in order, with the
// pieces' crc32 combined. The bytes depend on the input and the level alone, not on the number of
// threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "progress.h"

namespace cli {

inline constexpr std::size_t kGzipPiece = 128 * 1024;

// Compresses everything inputFd holds into outputFd at zlib's `level` (0 to 9) on `threads`
// workers (at least 1); returns the bytes read. Progress counts bytes read. Read and write
// failures throw OperandError.
std::uint64_t compressGzipParallel(int inputFd, int outputFd, int level, unsigned threads, Progress& progress);

}  // namespace cli
