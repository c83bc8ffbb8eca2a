// Descriptors and whole-buffer reads and writes, with failures turned into OperandError.
#pragma once

#include <cstddef>
#include <new>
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

// Buffer size for the layer's handles and for the tool's own reads, writes and inflate calls:
// large enough that per-call costs vanish, small enough that the working set (the buffers and
// libquor's window) stays in a core's L2 cache (1 MiB on the machines measured) at the default
// level. Larger buffers (up to 2 MiB) measured no faster in whole-process runs: they add about
// as much in cache misses and page faults as they save in copies.
inline constexpr std::size_t kIoBufferSize = 256 * 1024;

// A buffer of kIoBufferSize bytes, page-aligned: the kernel copies file data at about half
// speed into a buffer that starts a few bytes past a page boundary, which is where a plain
// new[] of this size starts.
class IoBuffer {
public:
    IoBuffer() = default;
    IoBuffer(const IoBuffer&) = delete;
    IoBuffer& operator=(const IoBuffer&) = delete;
    ~IoBuffer() { ::operator delete(bytes_, kAlignment); }

    std::span<std::byte> span() { return {bytes_, kIoBufferSize}; }

private:
    static constexpr std::align_val_t kAlignment{4096};
    std::byte* bytes_ = static_cast<std::byte*>(::operator new(kIoBufferSize, kAlignment));
};

// Reads up to buffer.size() bytes, fewer only at the end of the input; 0 at the end.
std::size_t readFull(int fd, std::span<std::byte> buffer);
void writeAll(int fd, std::span<const std::byte> data);

}  // namespace cli
