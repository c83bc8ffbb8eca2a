#include "transfer.h"

#include <new>

#include "posix_io.h"

namespace cli {
namespace {

// Page-aligned: the kernel copies file data at about half speed into a buffer that starts a few
// bytes past a page boundary, which is where a plain new[] of this size starts.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { ::operator delete(bytes_, kAlignment); }

    std::span<std::byte> span() { return {bytes_, kIoBufferSize}; }

private:
    static constexpr std::align_val_t kAlignment{4096};
    std::byte* bytes_ = static_cast<std::byte*>(::operator new(kIoBufferSize, kAlignment));
};

}  // namespace

std::uint64_t compressStream(int inputFd, GzFile& output, Progress& progress) {
    Buffer buffer;
    std::uint64_t total = 0;
    while (std::size_t n = readFull(inputFd, buffer.span())) {
        output.write(buffer.span().first(n));
        total += n;
        progress.update(total);
    }
    return total;
}

std::uint64_t decompressStream(GzFile& input, int outputFd, Progress& progress) {
    Buffer buffer;
    std::uint64_t total = 0;
    while (std::size_t n = input.read(buffer.span())) {
        if (outputFd >= 0) writeAll(outputFd, buffer.span().first(n));
        total += n;
        if (!progress.isLive()) continue;  // the offset costs a system call
        long long offset = input.compressedOffset();
        progress.update(offset >= 0 ? static_cast<std::uint64_t>(offset) : total);
    }
    return total;
}

}  // namespace cli
