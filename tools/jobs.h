// What the tool does with one operand. Each throws OperandError or OperandSkipped; the
// caller reports them under the operand's name.
#pragma once

#include <cstdint>
#include <string>

#include "options.h"

namespace cli {

// FILE -> FILE.quor (or .gz), or standard output with -c or for "-".
void compressOperand(const std::string& operand, const Options& options);
// FILE.quor -> FILE, or standard output; with -t, decompress and discard.
void decompressOperand(const std::string& operand, const Options& options);

// -l: one line per operand under a heading, and totals after several.
class Listing {
public:
    void add(const std::string& operand, const Options& options);
    void printTotals() const;

private:
    int files_ = 0;
    std::uint64_t compressed_ = 0;
    std::uint64_t uncompressed_ = 0;
};

}  // namespace cli
