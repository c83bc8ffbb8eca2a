// Counts the bytes a writer sends to an output that cannot tell its position (a pipe, a
// device such as /dev/null): the writer writes into a pipe of ours, which a thread empties
// into the output, counting. For -v, which reports what was written.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "posix_io.h"

namespace cli {

class CountedOutput {
public:
    explicit CountedOutput(int target);
    CountedOutput(const CountedOutput&) = delete;
    CountedOutput& operator=(const CountedOutput&) = delete;
    ~CountedOutput();

    // Where the writer writes.
    int fd() const { return writeEnd_.get(); }
    // Once the writer is done: passes on the rest, and returns the bytes written to the target.
    // Throws OperandError when the target refused them.
    std::uint64_t finish();

private:
    void relay();

    int target_;
    UniqueFd readEnd_, writeEnd_;
    std::uint64_t written_ = 0;
    int error_ = 0;  // errno of the target's failure
    std::thread thread_;
};

}  // namespace cli
