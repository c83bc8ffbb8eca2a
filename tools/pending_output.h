// A new file written under a temporary name in its own directory and given its final name
// only by commit(), so that a failed or interrupted run never leaves a partial file under
// that name. Until commit() the destructor, or a fatal signal, removes it.
#pragma once

#include <string>
#include <sys/stat.h>

#include "posix_io.h"

namespace cli {

class PendingOutput {
public:
    explicit PendingOutput(std::string finalPath);
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    int fd() const { return fd_.get(); }
    const std::string& finalPath() const { return finalPath_; }
    // Gives the file the permissions, owner (where allowed) and times of source.
    void copyAttributes(const struct stat& source);
    // Renames the file to its final name. Without replaceExisting an existing file of that
    // name is kept and OperandSkipped thrown (the temporary file is then removed). durable:
    // the file's data reaches the disk before the rename, and the rename before the return,
    // for a caller about to remove the only other copy of the data.
    void commit(bool replaceExisting, bool durable);

private:
    std::string finalPath_;
    std::string temporaryPath_;
    UniqueFd fd_;
    bool committed_ = false;
};

// Throws OperandSkipped when path exists and may not be replaced, so that no work is done
// for an output that commit() would refuse.
void refuseExisting(const std::string& path, bool replaceExisting);

}  // namespace cli
