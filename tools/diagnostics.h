// Messages on standard error and the exit status they lead to.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace cli {

// An operand that could not be processed: "klex: NAME: text", exit status 1.
struct OperandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How a warning joins the operand's name: "klex: NAME: text", or "klex: NAME text" for
// texts that go on from the name as gzip's do ("NAME is not a directory or a regular file").
enum class Phrasing { afterColon, afterName };

// An operand left alone on purpose (an existing output, a directory, ...): "klex: NAME: text"
// unless -q, exit status 2.
struct OperandSkipped : std::runtime_error {
    explicit OperandSkipped(const std::string& text, Phrasing phrasing = Phrasing::afterColon)
        : std::runtime_error(text), phrasing(phrasing) {}
    Phrasing phrasing;
};

// An operand met while descending a directory with -r that there is nothing to do with (a
// file already compressed, a name without a compressed suffix): reported like OperandSkipped
// when named on the command line, passed over in silence inside a directory, as gzip does.
struct NothingToDo : OperandSkipped {
    using OperandSkipped::OperandSkipped;
};

// A command line that makes no sense: reported with a pointer to --help, exit status 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws OperandError("what: <the system's text for errno>").
[[noreturn]] void throwErrno(std::string_view what);
std::string errnoText(int errorNumber);

void setQuiet(bool quiet);
// Both print "klex: SUBJECT: text" (or "klex: text" for an empty subject).
void reportError(std::string_view subject, std::string_view text);
void reportWarning(std::string_view subject, std::string_view text, Phrasing phrasing = Phrasing::afterColon);
// 0 if nothing went wrong, 1 after any error, else 2 after any warning.
int exitStatus();

}  // namespace cli
