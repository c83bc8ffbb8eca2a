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
    explicit PendingOutput(std::string final_path);
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput();

    int fd() const { return fd_.get(); }
    const std::string& final_path() const { return final_path_; }
    // Gives the file the permissions, owner (where allowed) and times of source.
    void copy_attributes(const struct stat& source);
    // Renames the file to its final name. Without replace_existing an existing file of that
    // name is kept and OperandSkipped thrown (the temporary file is then removed). durable:
    // the file's data reaches the disk before the rename, and the rename before the return,
    // for a caller about to remove the only other copy of the data.
    void commit(bool replace_existing, bool durable);

private:
    std::string final_path_;
    std::string temporary_path_;
    UniqueFd fd_;
    bool committed_ = false;
};

// Throws OperandSkipped when path exists and may not be replaced, so that no work is done
// for an output that commit() would refuse.
void refuse_existing(const std::string& path, bool replace_existing);

}  // namespace cli
