// Reads arbitrary file contents through a gzip-file read handle with a fuzzer-chosen sequence
// of block reads, characters, lines, push-back, seeks and buffer changes. Every call must stay
// within its bounds and every handle must be released by the close.
//
// Input: one byte n (taken modulo 33), then n operation bytes, then the file contents. In an
// operation byte the low three bits choose the call and the high five bits its argument.
#include <klex.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t max_operations = 32;

// A memory file holding the contents, positioned at its start; -1 when none can be made.
int memory_file(const std::uint8_t* data, size_t size) {
    const int fd = memfd_create("gzread_fuzz", MFD_CLOEXEC);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < size) {
        const ssize_t wrote = write(fd, data + done, size - done);
        if (wrote <= 0) {
            close(fd);
            return -1;
        }
        done += size_t(wrote);
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "gzread_fuzz: %s\n", what);
        std::abort();
    }
}

void run(gzFile file, std::uint8_t operation, std::vector<char>& buf) {
    const unsigned arg = operation >> 3;
    switch (operation & 7) {
    case 0: {  // a small read, served from the buffer
        const unsigned len = arg * 37 + 1;
        const int got = gzread(file, buf.data(), len);
        check(got >= -1 && got <= int(len), "gzread result out of range");
        break;
    }
    case 1: {  // a large read, which may bypass the buffer
        const unsigned len = arg * 4099 + 16385;
        const int got = gzread(file, buf.data(), len);
        check(got >= -1 && got <= int(len), "gzread result out of range");
        break;
    }
    case 2: {
        const int c = gzgetc(file);
        check(c >= -1 && c <= 255, "gzgetc result out of range");
        break;
    }
    case 3: {
        const int len = int(arg) + 1;
        buf[size_t(len)] = 'G';  // a guard just past the room given
        char* line = gzgets(file, buf.data(), len);
        check(line == nullptr || line == buf.data(), "gzgets returned another buffer");
        check(line == nullptr || std::memchr(line, 0, size_t(len)) != nullptr, "gzgets left no terminator");
        check(buf[size_t(len)] == 'G', "gzgets wrote past its room");
        break;
    }
    case 4: {
        const int c = int(arg * 8);
        const int pushed = gzungetc(c, file);
        check(pushed == -1 || pushed == c, "gzungetc result");
        break;
    }
    case 5:
        (void)gzseek(file, z_off_t(arg) * 100, SEEK_CUR);
        break;
    case 6:
        (void)gzseek(file, z_off_t(arg) * 311, SEEK_SET);
        break;
    default:  // the rest of the interface, chosen by the argument
        switch (arg & 3) {
        case 0: (void)gzbuffer(file, arg * 64); break;
        case 1: check(gzdirect(file) <= 1, "gzdirect result"); break;
        case 2: gzclearerr(file); break;
        default: (void)gzrewind(file); break;
        }
        break;
    }
    int err = 0;
    check(gzerror(file, &err) != nullptr, "gzerror lost the message");
    (void)gztell(file);
    (void)gzoffset(file);
    (void)gzeof(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t operations = std::min<size_t>(data[0] % (max_operations + 1), size - 1);
    const std::uint8_t* program = data + 1;
    const std::uint8_t* contents = program + operations;
    const size_t contents_size = size - 1 - operations;

    const int fd = memory_file(contents, contents_size);
    if (fd < 0) return 0;
    gzFile file = gzdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        return 0;
    }
    std::vector<char> buf(31 * 4099 + 16385 + 1);
    for (size_t i = 0; i < operations; ++i) run(file, program[i], buf);
    // Whatever is left, to the end or the first error.
    while (gzread(file, buf.data(), unsigned(buf.size())) > 0) {
    }
    const int closed = gzclose(file);
    check(closed == Z_OK || closed == Z_BUF_ERROR, "gzclose_r result");
    return 0;
}
