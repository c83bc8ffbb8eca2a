// An operand opened for reading, and what the tool needs to know about it.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "posix_io.h"

namespace cli {

struct InputFile {
    UniqueFd fd;
    std::string path;  // empty for standard input
    struct stat status {};
    // Where the data begins in a regular file: 0, except for a standard input opened on a file
    // at another position.
    std::uint64_t start = 0;

    bool isStdin() const { return path.empty(); }
    bool isRegular() const { return S_ISREG(status.st_mode); }
    // Bytes of input in a regular file, from start on.
    std::uint64_t regularSize() const;
};

// What kinds of operand an operation accepts besides regular files.
struct InputRules {
    bool followLinks = false;  // a symbolic link is read like its target (-f, or nothing replaced)
    bool readSpecial = false;  // FIFOs, devices and pipes (/dev/fd/N) are read (nothing replaced)
};

// Opens operand ("-" is standard input, which may be anything). Directories, and symbolic
// links and other files that are not regular where the rules exclude them, are refused
// (OperandSkipped) before they are opened, so that a FIFO without a writer cannot hold up work
// that would not read it; a FIFO the rules accept waits for its writer, as any reader does.
// OperandError when it cannot be opened (a socket cannot).
InputFile openInput(const std::string& operand, InputRules rules);

// Removes an input once its output has replaced it; a failure is a warning.
void removeInput(const std::string& path);

// The name messages use for an operand.
std::string displayName(const std::string& operand);

}  // namespace cli
