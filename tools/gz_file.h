// A handle of libklex's gzip-file layer on a descriptor of ours, closed when it goes, whose
// failures become OperandError with the layer's message.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <klex.h>

namespace cli {

class GzFile {
public:
    // Both work on a duplicate of fd: the caller keeps fd and closes it as it likes.
    // A reader decodes QUOR frames that mark fresh starts on `workers` libquor threads (0 or 1:
    // on the caller's).
    static GzFile reader(int fd, unsigned workers);
    // A writer of QUOR frames codes them on `workers` libquor threads (0: on the caller's).
    static GzFile writer(int fd, int level, unsigned workers);

    GzFile(GzFile&& other) noexcept : file_(other.file_), reading_(other.reading_), name_(std::move(other.name_)) {
        other.file_ = nullptr;
    }
    GzFile(const GzFile&) = delete;
    GzFile& operator=(const GzFile&) = delete;
    ~GzFile();

    // Uncompressed bytes into buffer; 0 at the end of the data. A file cut short or corrupt
    // throws once the bytes before the fault have been delivered.
    std::size_t read(std::span<std::byte> buffer);
    void write(std::span<const std::byte> data);
    // Reading: whether the input holds no compressed data (it is then passed through).
    bool isPlain();
    // Reading: compressed bytes taken so far, or -1 when the input cannot tell (a pipe).
    long long compressedOffset();
    // Reading, once read() has returned 0: whether data after the last member was passed over.
    bool hadTrailingData() const;
    // Finishes the file (writing: the last frame or member) and reports any failure.
    void close();

private:
    GzFile(gzFile file, bool reading, std::string name) : file_(file), reading_(reading), name_(std::move(name)) {}
    // A handle on a duplicate of fd, and the name the layer gives it in its messages.
    static GzFile openOnDuplicate(int fd, const char* mode, bool reading);
    [[noreturn]] void fail();

    gzFile file_;
    bool reading_;
    std::string name_;  // what gzerror's text begins with
};

// Buffer size for the layer's handles and for the tool's own reads and writes: large enough
// that per-call costs vanish, small enough to stay in cache. Requests of this size, twice the
// layer's buffer, are decoded straight into the tool's buffer, and the working set (that
// buffer, the layer's input and libquor's window) stays in a core's L2 cache (1 MiB on the
// machines measured) at the default level. Larger buffers (up to 2 MiB requests) let more
// blocks decode straight into the request, but measured no faster in whole-process runs: they
// add about as much in cache misses and page faults as they save in copies.
inline constexpr std::size_t kIoBufferSize = 256 * 1024;

}  // namespace cli
