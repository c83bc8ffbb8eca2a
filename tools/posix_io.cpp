/*
 * Closes and hands over descriptors, and repeats read and write until the whole buffer is done, so
 * that short transfers and calls interrupted by a signal stay hidden from callers.
 */
#include "posix_io.h"

#include <cerrno>
#include <unistd.h>

#include "diagnostics.h"

namespace cli {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

std::size_t readFull(int fd, std::span<std::byte> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
        // Only 0 means the end of the input; a pipe may return less than asked before it.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("read error");
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void writeAll(int fd, std::span<const std::byte> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("write error");
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
}

}  // namespace cli
