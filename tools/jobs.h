// What the tool does with one operand. Each throws OperandError or OperandSkipped; the
// caller reports them under the operand's name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "input_file.h"
#include "options.h"

namespace cli {

// FILE -> FILE.quor (or .gz), or standard output with -c or for "-".
void compressOperand(const std::string& operand, const Options& options, InputRules rules);
// FILE.quor -> FILE, or standard output; with -t, decompress and discard.
void decompressOperand(const std::string& operand, const Options& options, InputRules rules);

// -l: one line per operand under a heading, and totals after several; with -v each member's
// detail under its file's line; with --json one document for all, printed by finish().
class Listing {
public:
    void add(const std::string& operand, const Options& options, InputRules rules);
    void finish(const Options& options) const;

private:
    std::vector<std::string> json_;  // one object per file listed
    int files_ = 0;
    std::uint64_t compressed_ = 0;
    std::uint64_t uncompressed_ = 0;
};

}  // namespace cli
