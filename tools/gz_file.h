// A write handle of libklex's gzip-file layer on a descriptor of ours, closed when it goes,
// whose failures become OperandError with the layer's message. (Reading is the tool's own,
// members.h: it reads zlib streams too, and sees what follows the last member.)
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <klex.h>

#include "posix_io.h"

namespace cli {

class GzFile {
public:
    // Works on a duplicate of fd: the caller keeps fd and closes it as it likes. QUOR frames
    // are coded on `workers` libquor threads (0: on the caller's).
    static GzFile writer(int fd, int level, unsigned workers);

    GzFile(GzFile&& other) noexcept : file_(other.file_), name_(std::move(other.name_)) {
        other.file_ = nullptr;
    }
    GzFile(const GzFile&) = delete;
    GzFile& operator=(const GzFile&) = delete;
    ~GzFile();

    void write(std::span<const std::byte> data);
    // Writes out what was given so far and makes what follows refer to nothing before it: a
    // new QUOR frame, or a full flush inside the gzip member.
    void restart();
    // Finishes the file (the last frame or member) and reports any failure.
    void close();

private:
    GzFile(gzFile file, std::string name) : file_(file), name_(std::move(name)) {}
    // A handle on a duplicate of fd, and the name the layer gives it in its messages.
    static GzFile openOnDuplicate(int fd, const char* mode);
    [[noreturn]] void fail();

    gzFile file_;
    std::string name_;  // what gzerror's text begins with
};

}  // namespace cli
