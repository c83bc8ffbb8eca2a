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

namespace {

using namespace cli;

bool reads_standard_input(const Options& options) {
    for (const std::string& operand : options.operands) {
        if (operand == "-") return true;
    }
    return false;
}

// gzip's refusals: compressed data is neither shown on nor typed at a terminal unless -f.
bool terminal_refused(const Options& options) {
    if (options.force) return false;
    if (options.operation == Operation::compress && (options.to_stdout || reads_standard_input(options)) &&
        ::isatty(STDOUT_FILENO)) {
        report_error("", "compressed data not written to a terminal (use -f to force it)");
        return true;
    }
    if (options.operation != Operation::compress && reads_standard_input(options) && ::isatty(STDIN_FILENO)) {
        report_error("", "compressed data not read from a terminal (use -f to force it)");
        return true;
    }
    return false;
}

// The compression switch. The level goes to the gzip-file functions with each file; a
// _QUOR_COMPRESSION_LEVEL inherited from the environment, which libklex would let override
// it, is dropped so that the command line decides.
void configure_compression(const Options& options) {
    KLEX_useQUORcompression(options.gzip ? 0 : 1);
    ::unsetenv("_QUOR_COMPRESSION_LEVEL");
}

// Where an operand comes from: the command line, or a directory that -r descends.
enum class Origin { command_line, directory };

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
        if (!directory) throw_errno("cannot read the directory");
        while (const dirent* entry = ::readdir(directory.get())) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    std::string prefix = operand.ends_with('/') ? operand : operand + "/";
    for (const std::string& name : names) process(prefix + name, options, listing, Origin::directory);
    return true;
}

void process(const std::string& operand, const Options& options, Listing& listing, Origin origin) {
    try {
        if (descend(operand, options, listing)) return;
        switch (options.operation) {
        case Operation::compress: compress_operand(operand, options); break;
        case Operation::decompress:
        case Operation::test: decompress_operand(operand, options); break;
        case Operation::list: listing.add(operand, options); break;
        case Operation::run: break;
        }
    } catch (const NothingToDo& skipped) {
        if (origin == Origin::command_line) report_warning(display_name(operand), skipped.what(), skipped.phrasing);
    } catch (const OperandSkipped& skipped) {
        report_warning(display_name(operand), skipped.what(), skipped.phrasing);
    } catch (const OperandError& error) {
        report_error(display_name(operand), error.what());
    } catch (const std::bad_alloc&) {
        report_error(display_name(operand), "out of memory");
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        options = parse_options({argv + 1, static_cast<std::size_t>(argc - 1)});
    } catch (const UsageError& error) {
        report_error("", error.what());
        std::fputs("Try 'klex --help' for more information.\n", stderr);
        return 1;
    }
    if (options.help) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(version_text().c_str(), stdout);
        return 0;
    }
    if (options.operation == Operation::run) return run_with_libklex(options);

    set_quiet(options.quiet);
    if (options.operands.empty()) options.operands.emplace_back("-");
    if (terminal_refused(options)) return exit_status();
    if (options.operation == Operation::compress) configure_compression(options);

    Listing listing;
    for (const std::string& operand : options.operands) process(operand, options, listing, Origin::command_line);
    if (options.operation == Operation::list) listing.print_totals();
    if (std::fflush(stdout) != 0) report_error("stdout", "write error");
    return exit_status();
}
