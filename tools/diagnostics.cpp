/*
 * Builds the tool's messages and keeps the flags that decide its exit status. reportError and
 * reportWarning each raise a flag and print through one helper, and exitStatus turns the flags
 * into a number.
 */
#include "diagnostics.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cli {
namespace {

bool g_quiet = false;
bool g_hadError = false;
bool g_hadWarning = false;

void print(std::string_view subject, std::string_view text, Phrasing phrasing = Phrasing::afterColon) {
    std::string line = "klex: ";
    if (!subject.empty()) {
        line.append(subject);
        line.append(phrasing == Phrasing::afterColon ? ": " : " ");
    }
    line.append(text);
    line.push_back('\n');
    std::fflush(stdout);  // keep -l and -c output ahead of the message on a shared terminal
    std::fputs(line.c_str(), stderr);
}

}  // namespace

std::string errnoText(int errorNumber) {
    return std::strerror(errorNumber);
}

void throwErrno(std::string_view what) {
    std::string text(what);
    text.append(": ");
    // errno must still be that of the failed call here, so nothing that may change it can come
    // between.
    text.append(errnoText(errno));
    throw OperandError(text);
}

void setQuiet(bool quiet) {
    g_quiet = quiet;
}

void reportError(std::string_view subject, std::string_view text) {
    g_hadError = true;
    print(subject, text);
}

void reportWarning(std::string_view subject, std::string_view text, Phrasing phrasing) {
    g_hadWarning = true;
    // Quiet silences the text alone: the flag is already set, so the status is still 2 when no
    // error came.
    if (!g_quiet) print(subject, text, phrasing);
}

int exitStatus() {
    return g_hadError ? 1 : g_hadWarning ? 2 : 0;
}

}  // namespace cli
