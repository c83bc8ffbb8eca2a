#include "counted_output.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "diagnostics.h"

namespace cli {

CountedOutput::CountedOutput(int target) : target_(target) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throwErrno("cannot write");
    readEnd_ = UniqueFd(ends[0]);
    writeEnd_ = UniqueFd(ends[1]);
    // Fewer wake-ups: a pipe as large as the system lets it be, up to the tool's buffer.
    ::fcntl(writeEnd_.get(), F_SETPIPE_SZ, static_cast<int>(kIoBufferSize));
    thread_ = std::thread([this] { relay(); });
}

CountedOutput::~CountedOutput() {
    if (!thread_.joinable()) return;
    writeEnd_ = UniqueFd();
    thread_.join();
}

void CountedOutput::relay() {
    bool useSplice = true;
    std::vector<char> buffer;
    for (;;) {
        if (useSplice && error_ == 0) {
            // Moves the bytes without copying them, where the target takes it.
            ssize_t n = ::splice(readEnd_.get(), nullptr, target_, nullptr, kIoBufferSize, SPLICE_F_MOVE);
            if (n > 0) {
                written_ += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0) return;
            if (errno == EINTR) continue;
            if (errno == EINVAL) useSplice = false;
            else error_ = errno;
        }
        if (buffer.empty()) buffer.resize(kIoBufferSize);
        ssize_t got = ::read(readEnd_.get(), buffer.data(), buffer.size());
        if (got == 0) return;
        if (got < 0) {
            if (errno == EINTR) continue;
            if (error_ == 0) error_ = errno;
            return;
        }
        // After a failure the pipe is still drained, so that the writer never waits on it.
        if (error_ != 0) continue;
        try {
            writeAll(target_, {reinterpret_cast<const std::byte*>(buffer.data()), static_cast<std::size_t>(got)});
            written_ += static_cast<std::uint64_t>(got);
        } catch (const OperandError&) {
            error_ = errno;
        }
    }
}

std::uint64_t CountedOutput::finish() {
    writeEnd_ = UniqueFd();
    thread_.join();
    if (error_) {
        errno = error_;
        throwErrno("write error");
    }
    return written_;
}

}  // namespace cli
