// klex: compress and decompress files with libklex, the way gzip users expect, and run
// existing zlib programs on libklex.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <unistd.h>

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

// The compression switch, and the level: QUOR levels past the mode string's one digit go
// through _QUOR_COMPRESSION_LEVEL, which libklex reads at every compression-stream start
// and which overrides the mode string. It is set for every level so that a value inherited
// from the environment cannot change what the command line asked for.
void configure_compression(const Options& options) {
    KLEX_useQUORcompression(options.gzip ? 0 : 1);
    if (!options.gzip) ::setenv("_QUOR_COMPRESSION_LEVEL", std::to_string(compression_level(options)).c_str(), 1);
}

void process(const std::string& operand, const Options& options, Listing& listing) {
    try {
        switch (options.operation) {
        case Operation::compress: compress_operand(operand, options); break;
        case Operation::decompress:
        case Operation::test: decompress_operand(operand, options); break;
        case Operation::list: listing.add(operand, options); break;
        case Operation::run: break;
        }
    } catch (const OperandSkipped& skipped) {
        report_warning(display_name(operand), skipped.what());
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
    for (const std::string& operand : options.operands) process(operand, options, listing);
    if (options.operation == Operation::list) listing.print_totals();
    if (std::fflush(stdout) != 0) report_error("stdout", "write error");
    return exit_status();
}
