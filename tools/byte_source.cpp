/*
 * Hands out an input's bytes from one buffer, which fill() tops up on demand. With an end set,
 * next_ is the position for pread and stays equal to start plus taken_ plus the bytes still
 * buffered. Callers look first and then consume; a span from an earlier peek is stale once a later
 * call refills the buffer.
 */
#include "byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "diagnostics.h"

namespace cli {

ByteSource::ByteSource(int fd, std::uint64_t start, std::optional<std::uint64_t> end)
    : fd_(fd), end_(end), next_(start), buffer_(kBufferSize) {}

// Reads until `wanted` bytes are buffered or the input ends; returns the bytes buffered.
std::size_t ByteSource::fill(std::size_t wanted) {
    if (stored_ - begin_ >= wanted || atEnd_) return stored_ - begin_;
    // The unread bytes move to the front so that the whole buffer can serve wanted. A wanted above
    // the buffer's size would end in a read with room 0, whose result of 0 passes for the end of
    // the input.
    std::memmove(buffer_.data(), buffer_.data() + begin_, stored_ - begin_);
    stored_ -= begin_;
    begin_ = 0;
    while (stored_ < wanted && !atEnd_) {
        std::size_t room = buffer_.size() - stored_;
        ssize_t n;
        if (end_) {
            // The comparison keeps the unsigned difference from wrapping when next_ is at or past
            // the end.
            room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *end_ > next_ ? *end_ - next_ : 0));
            n = room == 0 ? 0 : ::pread(fd_, buffer_.data() + stored_, room, static_cast<off_t>(next_));
        } else {
            n = ::read(fd_, buffer_.data() + stored_, room);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("read error");
        }
        if (n == 0) atEnd_ = true;
        stored_ += static_cast<std::size_t>(n);
        next_ += static_cast<std::uint64_t>(n);
    }
    return stored_ - begin_;
}

std::span<const std::byte> ByteSource::peek(std::size_t n) {
    std::size_t have = fill(n);
    return {buffer_.data() + begin_, std::min(n, have)};
}

std::span<const std::byte> ByteSource::peekSome(std::size_t minimum) {
    std::size_t have = fill(minimum);
    return {buffer_.data() + begin_, have};
}

void ByteSource::consume(std::size_t n) {
    begin_ += n;
    taken_ += n;
}

bool ByteSource::skip(std::uint64_t n) {
    std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(n, stored_ - begin_));
    consume(buffered);
    n -= buffered;
    if (n == 0) return true;
    if (end_) {
        // Nothing buffered is left: jump.
        std::uint64_t left = *end_ > next_ ? *end_ - next_ : 0;
        // With end 100, next_ 90 and 5 bytes buffered, skip(25) takes the 5, jumps 10 to the end
        // and returns false.
        std::uint64_t step = std::min(n, left);
        next_ += step;
        taken_ += step;
        return step == n;
    }
    while (n > 0) {
        std::size_t have = fill(static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer_.size())));
        if (have == 0) return false;
        std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, have));
        consume(step);
        n -= step;
    }
    return true;
}

std::uint64_t ByteSource::drain() {
    consume(stored_ - begin_);
    if (end_) {
        skip(*end_ > next_ ? *end_ - next_ : 0);
    } else {
        while (std::size_t have = fill(buffer_.size())) consume(have);
    }
    return taken_;
}

}  // namespace cli
