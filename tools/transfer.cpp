#include "transfer.h"

#include <memory>

#include "posix_io.h"

namespace cli {
namespace {

struct Buffer {
    std::unique_ptr<std::byte[]> bytes{new std::byte[io_buffer_size]};
    std::span<std::byte> span() { return {bytes.get(), io_buffer_size}; }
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
