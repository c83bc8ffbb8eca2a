// Descriptors and whole-buffer reads and writes, with failures turned into OperandError.
#pragma once

#include <cstddef>
#include <span>

namespace cli {

// Owns one open descriptor and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    int release();

private:
    int fd_ = -1;
};

// Reads up to buffer.size() bytes, fewer only at the end of the input; 0 at the end.
std::size_t readFull(int fd, std::span<std::byte> buffer);
void writeAll(int fd, std::span<const std::byte> data);

}  // namespace cli
