#include "transfer.h"

#include "posix_io.h"

namespace cli {
namespace {

constexpr std::uint64_t kHashBase = 0x100000001b3ULL;
// kHashBase to the power kWindow: what the byte leaving the window has grown to.
constexpr std::uint64_t kLeavingFactor = [] {
    std::uint64_t factor = 1;
    for (std::size_t i = 0; i < ContentCuts::kWindow; ++i) factor *= kHashBase;
    return factor;
}();
// The hash's low bits see only the bytes' low bits; mixing lets the top bits decide. The
// offset keeps a window of zeros (tar headers and padding) from being a cut.
constexpr std::uint64_t kMix = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kOffset = 0x5bd1e9955bd1e995ULL;

}  // namespace

ContentCuts::Piece ContentCuts::next(std::span<const std::byte> data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto in = static_cast<std::uint8_t>(data[i]);
        hash_ = hash_ * kHashBase + in - window_[oldest_] * kLeavingFactor;
        window_[oldest_] = in;
        oldest_ = oldest_ + 1 == kWindow ? 0 : oldest_ + 1;
        if (++sinceCut_ >= kMinChunk && (((hash_ + kOffset) * kMix) >> (64 - kAverageBits)) == 0) {
            sinceCut_ = 0;
            return {i + 1, true};
        }
    }
    return {data.size(), false};
}

std::uint64_t compressStream(int inputFd, GzFile& output, Progress& progress, ContentCuts* cuts) {
    IoBuffer buffer;
    std::uint64_t total = 0;
    while (std::size_t n = readFull(inputFd, buffer.span())) {
        std::span<const std::byte> data = buffer.span().first(n);
        if (!cuts) {
            output.write(data);
        } else {
            while (!data.empty()) {
                ContentCuts::Piece piece = cuts->next(data);
                output.write(data.first(piece.length));
                if (piece.cut) output.restart();
                data = data.subspan(piece.length);
            }
        }
        total += n;
        progress.update(total);
    }
    return total;
}

}  // namespace cli
