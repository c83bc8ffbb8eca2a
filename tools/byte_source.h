// Sequential reads of an input for code that looks at its bytes itself (the member walk and
// the decoder):
// buffered, with skips that cost nothing on a file. A regular file is read with pread from a
// position of its own, so that the descriptor's offset, which a gzip-file handle on a
// duplicate shares, is left alone; anything else is read in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace cli {

class ByteSource {
public:
    // A regular file: its bytes from start to end. Otherwise (end empty) whatever read gives.
    ByteSource(int fd, std::uint64_t start, std::optional<std::uint64_t> end);

    // The next min(n, what is left) bytes, without taking them. n is at most kBufferSize.
    std::span<const std::byte> peek(std::size_t n);
    // Every byte buffered, reading first when fewer than minimum are (minimum is at most
    // kBufferSize): fewer than minimum only at the end of the input. Without taking them.
    std::span<const std::byte> peekSome(std::size_t minimum = 1);
    // Takes n bytes of the last peek.
    void consume(std::size_t n);
    // Passes over n bytes; false when the input ends first.
    bool skip(std::uint64_t n);
    // Passes over everything left; returns offset() then.
    std::uint64_t drain();
    // Bytes taken (consumed or skipped) so far.
    std::uint64_t offset() const { return taken_; }

    static constexpr std::size_t kBufferSize = 256 * 1024;

private:
    std::size_t fill(std::size_t wanted);

    int fd_;
    std::optional<std::uint64_t> end_;  // regular files: their end; next_ is where pread goes
    std::uint64_t next_ = 0;
    std::vector<std::byte> buffer_;
    std::size_t begin_ = 0, stored_ = 0;  // buffered bytes: buffer_[begin_, stored_)
    std::uint64_t taken_ = 0;
    bool atEnd_ = false;
};

}  // namespace cli
