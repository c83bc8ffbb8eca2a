// The command line: what to do, how, and to which operands.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cli {

enum class Operation { compress, decompress, test, list, run };

struct Options {
    Operation operation = Operation::compress;
    bool toStdout = false;   // -c
    bool keep = false;       // -k
    bool force = false;      // -f
    bool gzip = false;       // --gzip: gzip members instead of QUOR frames
    bool quiet = false;      // -q
    bool verbose = false;    // -v
    bool recursive = false;  // -r: directories' files, at every depth
    bool help = false;
    bool version = false;
    std::optional<int> level;           // -N, --level=N, --fast, --best
    std::optional<std::string> suffix;  // -S SUF
    unsigned threads = 1;               // -T N, --threads=N: coding threads; 0: every core
    // run --compress=MODE: KLEX_COMPRESSION for the program (quor, zlib-streams or zlib);
    // zlib when not given, so that what the program writes stays readable by other software.
    std::optional<std::string> runCompression;
    // Files to work on; for `run`, the program and its arguments.
    std::vector<std::string> operands;
};

// Parses the arguments after the program name; throws UsageError.
Options parseOptions(std::span<char* const> args);

// The level to compress at: the one asked for, or the format's default.
int compressionLevel(const Options& options);
// libquor workers that code or decode QUOR frames: the threads asked for, every online core
// for 0.
unsigned workerThreads(const Options& options);
// The suffix of compressed files: -S, or .quor (.gz with --gzip).
std::string compressedSuffix(const Options& options);

std::string helpText();
std::string versionText();

}  // namespace cli
