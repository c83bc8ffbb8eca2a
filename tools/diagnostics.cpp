/*
 * Writes messages to standard error and remembers whether an error or a warning was reported, from
 * which exit_status derives the result. throw_errno prints nothing and leaves reporting to whoever
 * catches the exception.
 */
#include "diagnostics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cli {
namespace {

bool g_quiet = false;
bool g_had_error = false;
bool g_had_warning = false;

void print(std::string_view subject, std::string_view text, Phrasing phrasing = Phrasing::after_colon) {
    std::string line = "klex: ";
    if (!subject.empty()) {
        line.append(subject);
        line.append(phrasing == Phrasing::after_colon ? ": " : " ");
    }
    line.append(text);
    line.push_back('\n');
    std::fflush(stdout);  // keep -l and -c output ahead of the message on a shared terminal
    std::fputs(line.c_str(), stderr);
}

}  // namespace

std::string errno_text(int error_number) {
    return std::strerror(error_number);
}

// Must follow the failing call directly, before anything else can change errno.
void throw_errno(std::string_view what) {
    std::string text(what);
    text.append(": ");
    text.append(errno_text(errno));
    throw OperandError(text);
}

void set_quiet(bool quiet) {
    g_quiet = quiet;
}

void report_error(std::string_view subject, std::string_view text) {
    g_had_error = true;
    print(subject, text);
}

void report_warning(std::string_view subject, std::string_view text, Phrasing phrasing) {
    // Recorded even when quiet, so that the exit status still tells of it.
    g_had_warning = true;
    if (!g_quiet) print(subject, text, phrasing);
}

int exit_status() {
    // An error outranks a warning: with both recorded the result is 1, not 2.
    return g_had_error ? 1 : g_had_warning ? 2 : 0;
}

}  // namespace cli
