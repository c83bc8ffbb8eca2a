// The loop that moves data from a descriptor into a gzip-file handle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "gz_file.h"
#include "progress.h"

namespace cli {

// Finds cut points in a byte stream from its content alone: a hash of the last kWindow bytes,
// kept across calls, so that the points do not move with read sizes and realign shortly after
// an insertion or deletion.
class ContentCuts {
public:
    static constexpr std::size_t kWindow = 64;
    // A cut comes at least kMinChunk bytes after the previous one, and then on average after
    // another 2^kAverageBits: no run of tiny chunks on repetitive data.
    static constexpr std::uint64_t kMinChunk = 16 * 1024;
    static constexpr unsigned kAverageBits = 16;

    struct Piece {
        std::size_t length;  // of the prefix of data up to the next cut, or all of data
        bool cut;            // whether a cut follows the prefix
    };
    Piece next(std::span<const std::byte> data);

private:
    std::array<std::uint8_t, kWindow> window_{};
    std::size_t oldest_ = 0;
    std::uint64_t hash_ = 0;
    std::uint64_t sinceCut_ = 0;
};

// Compresses everything inputFd holds into output; returns the bytes read. Progress counts
// bytes read. With cuts, the output starts afresh at each of them.
std::uint64_t compressStream(int inputFd, GzFile& output, Progress& progress, ContentCuts* cuts);

}  // namespace cli
