#include "input_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "diagnostics.h"
#include "sync_batch.h"

namespace cli {
namespace {

// Refusals by the kind of file, the same before it is opened and after (it may have been
// replaced in between).
void checkKind(const struct stat& status, InputRules rules) {
    if (S_ISDIR(status.st_mode)) throw OperandSkipped("is a directory -- ignored");
    if (!S_ISREG(status.st_mode) && !rules.readSpecial) {
        throw OperandSkipped("is not a directory or a regular file - ignored", Phrasing::afterName);
    }
}

InputFile openStandardInput() {
    InputFile input;
    input.fd = UniqueFd(::dup(STDIN_FILENO));
    if (input.fd.get() < 0 || ::fstat(input.fd.get(), &input.status) != 0) throwErrno("cannot read");
    if (input.isRegular()) {
        off_t position = ::lseek(input.fd.get(), 0, SEEK_CUR);
        if (position > 0) input.start = static_cast<std::uint64_t>(position);
    }
    return input;
}

}  // namespace

std::uint64_t InputFile::regularSize() const {
    auto size = static_cast<std::uint64_t>(status.st_size);
    return size > start ? size - start : 0;
}

std::string displayName(const std::string& operand) {
    return operand == "-" ? "stdin" : operand;
}

InputFile openInput(const std::string& operand, InputRules rules) {
    if (operand == "-") return openStandardInput();
    InputFile input;
    input.path = operand;
    struct stat status {};
    if (::lstat(operand.c_str(), &status) != 0) throw OperandError(errnoText(errno));
    if (isAboutToBeRemoved(operand, status)) throw OperandError(errnoText(ENOENT));
    if (S_ISLNK(status.st_mode)) {
        if (!rules.followLinks) throw OperandSkipped("is a symbolic link -- ignored (use -f to follow it)");
        if (::stat(operand.c_str(), &status) != 0) throw OperandError(errnoText(errno));
    }
    checkKind(status, rules);
    // O_NONBLOCK: should a FIFO take the file's place before the open, the open does not wait
    // for a writer; the check below then refuses it. Regular files ignore the flag.
    const bool waitForWriter = rules.readSpecial && S_ISFIFO(status.st_mode);
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (waitForWriter ? 0 : O_NONBLOCK) | (rules.followLinks ? 0 : O_NOFOLLOW);
    input.fd = UniqueFd(::open(operand.c_str(), flags));
    if (input.fd.get() < 0) throw OperandError(errnoText(errno));
    if (::fstat(input.fd.get(), &input.status) != 0) throwErrno("cannot read");
    checkKind(input.status, rules);
    // A device or pipe accepted is read as it reads for anyone: waiting for data.
    if (!input.isRegular() && !waitForWriter) {
        int fileFlags = ::fcntl(input.fd.get(), F_GETFL);
        if (fileFlags < 0 || ::fcntl(input.fd.get(), F_SETFL, fileFlags & ~O_NONBLOCK) != 0) throwErrno("cannot read");
    }
    return input;
}

void removeInput(const std::string& path) {
    if (::unlink(path.c_str()) != 0) reportWarning(path, "cannot remove the input: " + errnoText(errno));
}

}  // namespace cli
