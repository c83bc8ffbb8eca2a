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
    ~Buffer() { ::operator delete(bytes_, alignment); }

    std::span<std::byte> span() { return {bytes_, io_buffer_size}; }

private:
    static constexpr std::align_val_t alignment{4096};
    std::byte* bytes_ = static_cast<std::byte*>(::operator new(io_buffer_size, alignment));
};

}  // namespace

std::uint64_t compress_stream(int input_fd, GzFile& output, Progress& progress) {
    Buffer buffer;
    std::uint64_t total = 0;
    while (std::size_t n = read_full(input_fd, buffer.span())) {
        output.write(buffer.span().first(n));
        total += n;
        progress.update(total);
    }
    return total;
}

std::uint64_t decompress_stream(GzFile& input, int output_fd, Progress& progress) {
    Buffer buffer;
    std::uint64_t total = 0;
    while (std::size_t n = input.read(buffer.span())) {
        if (output_fd >= 0) write_all(output_fd, buffer.span().first(n));
        total += n;
        if (!progress.is_live()) continue;  // the offset costs a system call
        long long offset = input.compressed_offset();
        progress.update(offset >= 0 ? static_cast<std::uint64_t>(offset) : total);
    }
    return total;
}

}  // namespace cli
