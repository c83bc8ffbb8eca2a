#include "gz_file.h"

#include <climits>
#include <unistd.h>

#include "diagnostics.h"

namespace cli {
namespace {

// gzerror's text begins with the handle's name and ": " (klex.h); the tool names the file itself.
std::string withoutHandleName(std::string_view message, const std::string& name) {
    if (message.starts_with(name + ": ")) message.remove_prefix(name.size() + 2);
    return std::string(message);
}

}  // namespace

GzFile GzFile::openOnDuplicate(int fd, const char* mode) {
    int duplicate = ::dup(fd);
    if (duplicate < 0) throwErrno("cannot open");
    gzFile file = gzdopen(duplicate, mode);
    if (!file) {
        ::close(duplicate);
        throw OperandError("cannot open: out of memory");
    }
    gzbuffer(file, static_cast<unsigned>(kIoBufferSize / 2));
    return GzFile(file, "<fd:" + std::to_string(duplicate) + ">");
}

GzFile GzFile::writer(int fd, int level, unsigned workers) {
    // The mode string holds one digit; a QUOR level outside 0 to 9 is set by gzsetparams before
    // anything is written, so that the first frame already has it.
    std::string mode = "wb";
    const bool oneDigit = level >= 0 && level <= 9;
    if (oneDigit) mode.push_back(static_cast<char>('0' + level));
    GzFile file = openOnDuplicate(fd, mode.c_str());
    if (!oneDigit && gzsetparams(file.file_, level, Z_DEFAULT_STRATEGY) != Z_OK) file.fail();
    if (KLEX_gzSetNbWorkers(file.file_, workers) != Z_OK) file.fail();
    return file;
}

GzFile::~GzFile() {
    if (file_) gzclose(file_);
}

void GzFile::fail() {
    int code = Z_OK;
    const char* message = gzerror(file_, &code);
    std::string text = withoutHandleName(message ? message : "", name_);
    throw OperandError(text.empty() ? "unknown error" : text);
}

void GzFile::write(std::span<const std::byte> data) {
    while (!data.empty()) {
        unsigned length = static_cast<unsigned>(std::min<std::size_t>(data.size(), INT_MAX));
        int n = gzwrite(file_, data.data(), length);
        if (n <= 0) fail();
        data = data.subspan(static_cast<std::size_t>(n));
    }
}

void GzFile::restart() {
    if (gzflush(file_, Z_FULL_FLUSH) != Z_OK) fail();
}

void GzFile::close() {
    // Errors met before the close were reported by write(); what is left to fail
    // here is the last block of the output, or the descriptor itself.
    int result = gzclose(file_);
    file_ = nullptr;
    if (result == Z_OK) return;
    if (result == Z_ERRNO) throwErrno("write error");
    throw OperandError("compression failed");
}

}  // namespace cli
