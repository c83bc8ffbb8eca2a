// The command line: what to do, how, and to which operands.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class Operation { compress, decompress, test, list, run };

// When outputs reach the disk before the inputs they replace are removed.
enum class SyncMode {
    batched,   // the default: the outputs of a batch of files together (one sync a file system)
    eachFile,  // --synchronous: each output and its directory entry before its input goes
    none,      // --no-sync: left to the system
};

struct Options {
    Operation operation = Operation::compress;
    bool toStdout = false;   // -c
    bool keep = false;       // -k
    bool force = false;      // -f
    bool gzip = false;       // --gzip: gzip members instead of QUOR frames
    bool rsyncable = false;  // --rsyncable: fresh starts at cuts chosen by the content
    bool quiet = false;      // -q
    bool verbose = false;    // -v
    bool recursive = false;  // -r: directories' files, at every depth
    bool restoreName = false;  // -N: a gzip member's stored name and time for the output
    bool json = false;         // --json, with -l
    SyncMode sync = SyncMode::batched;
    bool help = false;
    bool version = false;
    std::optional<int> level;           // -N, --level=N, --fast, --best
    std::optional<std::string> suffix;  // -S SUF
    unsigned threads = 1;               // -T N, -p N: coding threads; 0: every processor allowed
    // run --compress=MODE: KLEX_COMPRESSION for the program (quor, zlib-streams or zlib);
    // zlib when not given, so that what the program writes stays readable by other software.
    std::optional<std::string> runCompression;
    // Files to work on; for `run`, the program and its arguments.
    std::vector<std::string> operands;
};

// Parses the arguments after the program name, with KLEX_OPT's options (environmentOptions,
// null when unset) before them; the name klexcat stands for -dc, unklex for -d. Throws
// UsageError.
Options parseOptions(std::string_view programName, std::span<char* const> args, const char* environmentOptions);

// The level to compress at: the one asked for, or the format's default.
int compressionLevel(const Options& options);
// libquor workers that code or decode QUOR frames: the threads asked for, or for 0 one per
// processor the process may run on.
unsigned workerThreads(const Options& options);
// The suffix of compressed files: -S, or .quor (.gz with --gzip).
std::string compressedSuffix(const Options& options);

std::string helpText();
std::string versionText();

}  // namespace cli
