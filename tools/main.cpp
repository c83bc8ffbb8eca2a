// klex: compress and decompress files with libklex, the way gzip users expect, and run
// existing zlib programs on libklex.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <klex.h>

#include "diagnostics.h"
#include "input_file.h"
#include "jobs.h"
#include "options.h"
#include "preload_run.h"
#include "sync_batch.h"

namespace {

using namespace cli;

bool readsStandardInput(const Options& options) {
    for (const std::string& operand : options.operands) {
        if (operand == "-") return true;
    }
    return false;
}

// gzip's refusals: compressed data is neither shown on nor typed at a terminal unless -f.
bool terminalRefused(const Options& options) {
    if (options.force) return false;
    if (options.operation == Operation::compress && (options.toStdout || readsStandardInput(options)) &&
        ::isatty(STDOUT_FILENO)) {
        reportError("", "compressed data not written to a terminal (use -f to force it)");
        return true;
    }
    if (options.operation != Operation::compress && readsStandardInput(options) && ::isatty(STDIN_FILENO)) {
        reportError("", "compressed data not read from a terminal (use -f to force it)");
        return true;
    }
    return false;
}

// The compression switch. The level goes to the gzip-file functions with each file; a
// _QUOR_COMPRESSION_LEVEL inherited from the environment, which libklex would let override
// it, is dropped so that the command line decides.
void configureCompression(const Options& options) {
    KLEX_useQUORcompression(options.gzip ? 0 : 1);
    ::unsetenv("_QUOR_COMPRESSION_LEVEL");
}

// Where an operand comes from: the command line, or a directory that -r descends.
enum class Origin { commandLine, directory };

// gzip's refusals of links and of files that are not regular guard the files it would replace:
// work that only reads (to standard output, testing, listing) reads what is named, as any
// reader does. What a directory holds keeps them: -r means its regular files.
InputRules inputRules(const Options& options, Origin origin) {
    const bool readsOnly = options.toStdout || options.operation == Operation::test ||
                           options.operation == Operation::list;
    const bool named = origin == Origin::commandLine;
    return {.followLinks = options.force || (readsOnly && named), .readSpecial = readsOnly && named};
}

void process(const std::string& operand, const Options& options, Listing& listing, Origin origin);

// -r: a directory's entries in name order, so that runs are repeatable.
bool descend(const std::string& operand, const Options& options, Listing& listing) {
    struct stat status {};
    if (!options.recursive || operand == "-" || ::lstat(operand.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return false;
    }
    std::vector<std::string> names;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(operand.c_str()), ::closedir);
        if (!directory) throwErrno("cannot read the directory");
        while (const dirent* entry = ::readdir(directory.get())) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    std::string prefix = operand.ends_with('/') ? operand : operand + "/";
    for (const std::string& name : names) {
        // An input replaced earlier in this run whose removal waits for its batch is gone.
        std::string path = prefix + name;
        if (::lstat(path.c_str(), &status) == 0 && isAboutToBeRemoved(path, status)) continue;
        process(path, options, listing, Origin::directory);
    }
    return true;
}

void process(const std::string& operand, const Options& options, Listing& listing, Origin origin) {
    try {
        if (descend(operand, options, listing)) return;
        InputRules rules = inputRules(options, origin);
        switch (options.operation) {
        case Operation::compress: compressOperand(operand, options, rules); break;
        case Operation::decompress:
        case Operation::test: decompressOperand(operand, options, rules); break;
        case Operation::list: listing.add(operand, options, rules); break;
        case Operation::run: break;
        }
    } catch (const NothingToDo& skipped) {
        if (origin == Origin::commandLine) reportWarning(displayName(operand), skipped.what(), skipped.phrasing);
    } catch (const OperandSkipped& skipped) {
        reportWarning(displayName(operand), skipped.what(), skipped.phrasing);
    } catch (const OperandError& error) {
        reportError(displayName(operand), error.what());
    } catch (const std::bad_alloc&) {
        reportError(displayName(operand), "out of memory");
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parseOptions(argc > 0 ? argv[0] : "klex", {argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)},
                               std::getenv("KLEX_OPT"));
    } catch (const UsageError& error) {
        reportError("", error.what());
        std::fputs("Try 'klex --help' for more information.\n", stderr);
        return 1;
    }
    if (options.help) {
        std::fputs(helpText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(versionText().c_str(), stdout);
        return 0;
    }
    if (options.operation == Operation::run) return runWithLibklex(options);

    setQuiet(options.quiet);
    if (options.operands.empty()) options.operands.emplace_back("-");
    if (terminalRefused(options)) return exitStatus();
    if (options.operation == Operation::compress) configureCompression(options);

    Listing listing;
    for (const std::string& operand : options.operands) process(operand, options, listing, Origin::commandLine);
    endBatch();
    if (options.operation == Operation::list) listing.finish(options);
    if (std::fflush(stdout) != 0) reportError("stdout", "write error");
    return exitStatus();
}
