#include "transfer.h"

#include "posix_io.h"

namespace cli {
std::uint64_t compressStream(int inputFd, GzFile& output, Progress& progress) {
    IoBuffer buffer;
    std::uint64_t total = 0;
    while (std::size_t n = readFull(inputFd, buffer.span())) {
        output.write(buffer.span().first(n));
        total += n;
        progress.update(total);
    }
    return total;
}

}  // namespace cli
