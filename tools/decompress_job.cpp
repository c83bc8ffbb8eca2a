#include <unistd.h>

#include "byte_source.h"
#include "diagnostics.h"
#include "file_names.h"
#include "input_file.h"
#include "jobs.h"
#include "members.h"
#include "pending_output.h"
#include "posix_io.h"
#include "replacement.h"

namespace cli {
namespace {

// Where the data goes: standard output, nowhere (-t), or a new file next to the input.
enum class Destination { standardOutput, nowhere, file };

Destination destinationFor(const std::string& operand, const Options& options) {
    if (options.operation == Operation::test) return Destination::nowhere;
    if (options.toStdout || operand == "-") return Destination::standardOutput;
    return Destination::file;
}

// The output's name: the input's without its suffix, or with -N the name a gzip header stores,
// in the input's directory.
std::optional<std::string> outputName(const InputFile& input, const Options& options,
                                      const std::optional<StoredName>& stored) {
    std::optional<std::string> name = decompressedName(input.path, options.suffix);
    if (!name || !stored || stored->name.empty()) return name;
    std::size_t slash = input.path.find_last_of('/');
    return (slash == std::string::npos ? std::string() : input.path.substr(0, slash + 1)) + stored->name;
}

// Refusals that gzip users expect before anything is written; returns the output's name.
std::string checkReplaceable(const InputFile& input, const Options& options, const std::optional<StoredName>& stored) {
    std::optional<std::string> name = outputName(input, options, stored);
    if (!name) throw NothingToDo("unknown suffix -- ignored");
    refuseLinkedInput(input, options);
    refuseExisting(*name, options.force);
    return *name;
}

// gzip's warning for data after the last member: the data before it is good and delivered,
// but the input is not what it claims to be, so it is kept.
constexpr const char* kTrailingDataWarning = "decompression OK, trailing garbage ignored";
// Zero bytes after the last member are padding (tar's blocking): passed over in silence.
constexpr const char* kTrailingZerosNote = "trailing zero bytes ignored";

// Bytes enough for a gzip header with a stored name.
constexpr std::size_t kHeaderPeek = 64 * 1024;

// What the input held, and what was made of it.
struct Decoded {
    std::uint64_t produced = 0;
    Trailing trailing = Trailing::none;
};

// Every member from the source's position on, and what follows the last; data in no
// compressed format is copied only when asked for, and never counts as a good compressed file.
// file: the input's descriptor and bytes when it is a regular file, whose first gzip member may
// then be decoded whole.
struct RegularBytes {
    int fd;
    std::uint64_t start, size;
};
Decoded decodeAll(ByteSource& source, int outputFd, const Options& options, Destination destination,
                  Progress& progress, std::optional<RegularBytes> file) {
    Decoded decoded;
    auto sink = [&](std::span<const std::byte> bytes) {
        writeAll(outputFd, bytes);
        decoded.produced += bytes.size();
    };
    MemberKind kind = memberKindOf(source.peek(4));
    if (kind == MemberKind::none) {
        const bool copy = options.force && destination != Destination::nowhere;
        if (!copy && source.peek(1).empty()) throw OperandError("unexpected end of file");
        if (!copy) throw OperandError("not in a compressed format (neither QUOR, gzip nor zlib)");
        for (std::span<const std::byte> bytes; !(bytes = source.peekSome()).empty();) {
            sink(bytes);
            source.consume(bytes.size());
            progress.update(source.offset());
        }
        return decoded;
    }
    MemberDecoder decoder(workerThreads(options));
    MemberDecoder::Sink write = outputFd >= 0 ? MemberDecoder::Sink(sink) : MemberDecoder::Sink();
    if (kind == MemberKind::gzip && file) {
        if (const auto whole = decodeWholeMember(file->fd, file->start, file->size, write)) {
            source.skip(whole->taken);
            if (outputFd < 0) decoded.produced += whole->content;
            progress.update(source.offset());
            kind = memberKindOf(source.peek(4));
        }
    }
    for (; kind != MemberKind::none; kind = memberKindOf(source.peek(4))) {
        std::uint64_t content = decoder.decode(source, kind, write, progress);
        if (outputFd < 0) decoded.produced += content;
    }
    decoded.trailing = readTrailing(source);
    return decoded;
}

}  // namespace

void decompressOperand(const std::string& operand, const Options& options, InputRules rules) {
    Destination destination = destinationFor(operand, options);
    InputFile input = openInput(operand, rules);
    std::optional<std::uint64_t> end;
    if (input.isRegular()) end = input.start + input.regularSize();
    ByteSource source(input.fd.get(), input.start, end);

    std::optional<StoredName> stored;
    if (options.restoreName && destination == Destination::file) stored = gzipStoredName(source.peek(kHeaderPeek));
    std::string outputPath = destination == Destination::file ? checkReplaceable(input, options, stored) : "";

    std::optional<std::uint64_t> compressed;
    if (input.isRegular()) compressed = input.regularSize();
    Progress progress(Progress::displayFor(options.verbose), displayName(operand), compressed);
    std::optional<PendingOutput> output;
    if (destination == Destination::file) output.emplace(outputPath);
    int outputFd = output ? output->fd() : destination == Destination::standardOutput ? STDOUT_FILENO : -1;
    std::optional<RegularBytes> file;
    if (end) file = RegularBytes{input.fd.get(), input.start, *end - input.start};
    Decoded decoded = decodeAll(source, outputFd, options, destination, progress, file);
    if (!compressed) compressed = source.offset();

    const bool garbage = decoded.trailing == Trailing::garbage;
    std::string summary;
    if (destination == Destination::nowhere) {
        summary = garbage ? "OK, trailing garbage ignored" : "OK";
    } else {
        summary = sizeSummary(decoded.produced, compressed, progress.elapsedSeconds(), false);
    }
    if (decoded.trailing == Trailing::zeros) summary += std::string(", ") + kTrailingZerosNote;
    if (output) {
        struct stat attributes = input.status;
        if (stored && stored->mtime > 0) attributes.st_mtim = {static_cast<time_t>(stored->mtime), 0};
        summary += completeReplacement(*output, input, attributes, options,
                                       garbage ? InputFate::kept : InputFate::removedUnlessKept);
    }
    progress.finish(summary);
    if (garbage) reportWarning(displayName(operand), kTrailingDataWarning);
}

}  // namespace cli
