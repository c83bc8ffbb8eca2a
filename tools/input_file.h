// An operand opened for reading, and what the tool needs to know about it.
#pragma once

#include <string>
#include <sys/stat.h>

#include "posix_io.h"

namespace cli {

struct InputFile {
    UniqueFd fd;
    std::string path;  // empty for standard input
    struct stat status {};

    bool is_stdin() const { return path.empty(); }
    bool is_regular() const { return S_ISREG(status.st_mode); }
};

// What kinds of operand an operation accepts besides regular files.
struct InputRules {
    bool follow_links = false;   // -f: a symbolic link is read like its target
    bool allow_special = false;  // pipes and devices, when nothing is written next to them
};

// Opens operand ("-" is standard input). Throws OperandSkipped for directories, and for
// links and special files the rules exclude; OperandError when it cannot be opened.
InputFile open_input(const std::string& operand, InputRules rules);

// Removes an input once its output has replaced it; a failure is a warning.
void remove_input(const std::string& path);

// The name messages use for an operand.
std::string display_name(const std::string& operand);

}  // namespace cli
