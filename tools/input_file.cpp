#include "input_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "diagnostics.h"

namespace cli {

std::string display_name(const std::string& operand) {
    return operand == "-" ? "stdin" : operand;
}

InputFile open_input(const std::string& operand, InputRules rules) {
    InputFile input;
    if (operand == "-") {
        input.fd = UniqueFd(::dup(STDIN_FILENO));
        if (input.fd.get() < 0 || ::fstat(input.fd.get(), &input.status) != 0) throw_errno("cannot read");
        return input;
    }
    input.path = operand;
    struct stat link_status {};
    if (::lstat(operand.c_str(), &link_status) != 0) throw OperandError(errno_text(errno));
    if (S_ISLNK(link_status.st_mode) && !rules.follow_links) {
        throw OperandSkipped("is a symbolic link -- ignored (use -f to follow it)");
    }
    int flags = O_RDONLY | O_CLOEXEC | (rules.follow_links ? 0 : O_NOFOLLOW);
    input.fd = UniqueFd(::open(operand.c_str(), flags));
    if (input.fd.get() < 0) throw OperandError(errno_text(errno));
    if (::fstat(input.fd.get(), &input.status) != 0) throw_errno("cannot read");
    if (S_ISDIR(input.status.st_mode)) throw OperandSkipped("is a directory -- ignored");
    if (!input.is_regular() && !rules.allow_special) {
        throw OperandSkipped("is not a regular file -- ignored");
    }
    return input;
}

void remove_input(const std::string& path) {
    if (::unlink(path.c_str()) != 0) report_warning(path, "cannot remove the input: " + errno_text(errno));
}

}  // namespace cli
