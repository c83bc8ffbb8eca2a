/*
 * Turns the program name, the KLEX_OPT words and the argument list into one Options value, and
 * later answers what level, thread count and suffix that value means. parseOptions applies the
 * three sources in that order to the same Options, so a later setting replaces an earlier one.
 * Long names are resolved against the two option tables, short letters against the flag table, and
 * an ArgumentCursor shared by reference lets an option take the following word as its value.
 * Checks that depend on several options wait until parsing has ended. Input that cannot be
 * accepted leaves by a thrown UsageError.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <sched.h>
#include <string_view>

#include <unistd.h>

#include <klex.h>
#include <quor.h>

#include "diagnostics.h"

namespace cli {
namespace {

// With --gzip these bounds replace libquor's in checkLevelAndSuffix. The default is also printed
// by helpText, so the number is kept in one place.
constexpr int kGzipMinLevel = 0;
constexpr int kGzipMaxLevel = 9;
constexpr int kGzipDefaultLevel = 6;
constexpr int kFastLevel = 1;
constexpr int kBestLevel = 9;

// Options that take no value, by long and short name (0: long name only).
struct Flag {
    // Matched in full or by an unambiguous beginning, see resolveLongName.
    std::string_view longName;
    char shortName;
    // A plain function pointer: the lambdas in the table capture nothing, which lets them convert
    // to it and the table be constexpr.
    void (*apply)(Options&);
};

// -d, -t and -l may be combined; the one that reads least wins (list, then test).
void askFor(Options& o, Operation operation) {
    // Relies on Operation being declared in the order compress, decompress, test, list: -tl and
    // -lt both end as list, and unklex -t tests. Reordering the enum would change which request
    // wins.
    o.operation = std::max(o.operation, operation);
}

// An alias is a row of its own. The quiet and verbose rows clear each other's field, so the last
// one given decides. A new long name can make an abbreviation ambiguous that works today: "--re"
// means recursive only while no other name begins so.
constexpr Flag kFlags[] = {
    {"stdout", 'c', [](Options& o) { o.toStdout = true; }},
    {"to-stdout", 0, [](Options& o) { o.toStdout = true; }},
    {"decompress", 'd', [](Options& o) { askFor(o, Operation::decompress); }},
    {"uncompress", 0, [](Options& o) { askFor(o, Operation::decompress); }},
    {"test", 't', [](Options& o) { askFor(o, Operation::test); }},
    {"list", 'l', [](Options& o) { askFor(o, Operation::list); }},
    {"json", 0, [](Options& o) { o.json = true; }},
    {"keep", 'k', [](Options& o) { o.keep = true; }},
    {"recursive", 'r', [](Options& o) { o.recursive = true; }},
    {"force", 'f', [](Options& o) { o.force = true; }},
    {"gzip", 0, [](Options& o) { o.gzip = true; }},
    {"rsyncable", 0, [](Options& o) { o.rsyncable = true; }},
    {"quiet", 'q', [](Options& o) { o.quiet = true; o.verbose = false; }},
    {"silent", 0, [](Options& o) { o.quiet = true; o.verbose = false; }},
    {"verbose", 'v', [](Options& o) { o.verbose = true; o.quiet = false; }},
    {"fast", 0, [](Options& o) { o.level = kFastLevel; }},
    {"best", 0, [](Options& o) { o.level = kBestLevel; }},
    // klex stores no name or time; -N takes a gzip member's stored ones when decompressing.
    {"name", 'N', [](Options& o) { o.restoreName = true; }},
    {"no-name", 'n', [](Options& o) { o.restoreName = false; }},
    {"synchronous", 0, [](Options& o) { o.sync = SyncMode::eachFile; }},
    {"no-sync", 0, [](Options& o) { o.sync = SyncMode::none; }},
    {"help", 'h', [](Options& o) { o.help = true; }},
    {"version", 'V', [](Options& o) { o.version = true; }},
};

// Long options that take a value: --name=VALUE or --name VALUE.
constexpr std::string_view kValueOptions[] = {"level", "suffix", "threads", "processes"};

// The whole text must be a number: "12x" stops at the x and is refused, as is a value too large
// for int. A minus sign is accepted, so --level=-3 gives -3. The range is not checked here,
// because it depends on --gzip, which may come later.
int parseLevel(std::string_view text) {
    int level = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), level);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw UsageError("invalid compression level '" + std::string(text) + "'");
    }
    return level;
}

// Parsing into an unsigned refuses a minus sign, so "-1" is an invalid count. 0 passes through and
// is given its meaning in workerThreads.
unsigned parseThreads(std::string_view text) {
    unsigned threads = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threads);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw UsageError("invalid thread count '" + std::string(text) + "'");
    }
    // Can be checked at once, since this limit depends on no other option. A number too big for
    // unsigned has already failed above as invalid, not as out of range.
    if (threads > QUOR_WORKERS_MAX) {
        throw UsageError("thread count " + std::string(text) + " is out of range (0 to " +
                         std::to_string(QUOR_WORKERS_MAX) + ")");
    }
    return threads;
}

// The letter is a key between the parsers and this switch, not always what the user typed: 'l'
// stands for --level and comes from applyLongOption alone, while a typed -l is the list flag. A
// new value option needs a case here, or it falls to the thread count.
void applyValue(Options& o, char shortName, std::string_view value) {
    switch (shortName) {
    case 'S': o.suffix = std::string(value); break;
    case 'l': o.level = parseLevel(value); break;
    default: o.threads = parseThreads(value); break;  // -T, -p
    }
}

// Walks the arguments; an option's value may be the next argument.
class ArgumentCursor {
public:
    // Holds views only, so the words must outlive it. Parsers that may consume a value take the
    // cursor by reference: the word they take is then skipped by the caller's loop too.
    explicit ArgumentCursor(std::span<const std::string_view> args) : args_(args) {}
    bool done() const { return index_ >= args_.size(); }
    // Does not check the end: callers test done() first.
    std::string_view next() { return args_[index_++]; }
    // The next word is taken as it is, even when it begins with a dash: "-S -k" sets the suffix
    // "-k" and does not set keep.
    std::string_view valueFor(std::string_view option) {
        if (done()) throw UsageError("option '" + std::string(option) + "' needs a value");
        return next();
    }

private:
    std::span<const std::string_view> args_;
    std::size_t index_ = 0;
};

// The long option a name stands for: itself, or the one option it begins (as gzip takes
// "--decomp" for "--decompress").
std::string_view resolveLongName(std::string_view name) {
    std::vector<std::string_view> known(std::begin(kValueOptions), std::end(kValueOptions));
    for (const Flag& flag : kFlags) known.push_back(flag.longName);
    // An exact name is accepted before prefixes are tried, so a name that also begins a longer one
    // would not become ambiguous.
    if (std::find(known.begin(), known.end(), name) != known.end()) return name;
    std::vector<std::string_view> candidates;
    for (std::string_view option : known) {
        // An empty name, as in "--=x", begins every option. Without this test it would be reported
        // as ambiguous with the full list instead of as unknown.
        if (!name.empty() && option.starts_with(name)) candidates.push_back(option);
    }
    if (candidates.empty()) throw UsageError("unknown option '--" + std::string(name) + "'");
    // "--ver", for example, begins both verbose and version, and the message names the two.
    if (candidates.size() > 1) {
        std::string text = "option '--" + std::string(name) + "' is ambiguous; possibilities:";
        for (std::string_view candidate : candidates) text += " '--" + std::string(candidate) + "'";
        throw UsageError(text);
    }
    return candidates[0];
}

// "--name" or "--name=value", the name perhaps abbreviated.
void applyLongOption(Options& o, std::string_view argument, ArgumentCursor& cursor) {
    // Callers have checked the two leading dashes and dealt with a bare "--" themselves.
    std::string_view name = argument.substr(2);
    std::optional<std::string_view> value;
    // Splits at the first equals sign, so "--suffix=.a=b" has the value ".a=b". "--suffix=" has a
    // value that is empty, which differs from having none: it does not take the next argument.
    if (auto equals = name.find('='); equals != std::string_view::npos) {
        value = name.substr(equals + 1);
        name = name.substr(0, equals);
    }
    // From here on the name is the full one, so the comparisons below and the error messages work
    // the same for "--thr=4" as for "--threads=4".
    name = resolveLongName(name);
    if (std::find(std::begin(kValueOptions), std::end(kValueOptions), name) != std::end(kValueOptions)) {
        std::string_view text = value ? *value : cursor.valueFor("--" + std::string(name));
        // What remains after suffix and level is threads or processes, and both set the same
        // field.
        applyValue(o, name == "suffix" ? 'S' : name == "level" ? 'l' : 'T', text);
        return;
    }
    if (value) throw UsageError("option '--" + std::string(name) + "' takes no value");
    for (const Flag& flag : kFlags) {
        if (flag.longName == name) flag.apply(o);
    }
}

// The pointer is into the static table and stays valid; null means that no flag has this letter.
const Flag* findShortFlag(char shortName) {
    for (const Flag& flag : kFlags) {
        if (flag.shortName == shortName) return &flag;
    }
    return nullptr;
}

// "-kv9", "-19" (one number: level 19), "-S.x" or "-S .x", "-T4" or "-T 4", "-p4".
void applyShortOptions(Options& o, std::string_view cluster, ArgumentCursor& cursor) {
    // Starts after the dash. Flags are applied as they are met, so in "-kT4" keep is set before
    // the value is read.
    for (std::size_t i = 1; i < cluster.size(); ++i) {
        char c = cluster[i];
        if (c >= '0' && c <= '9') {
            // Takes the whole run of digits. For "-19", i is 1 and no other character follows, so
            // end becomes 3 and the level 19.
            std::size_t end = cluster.find_first_not_of("0123456789", i);
            if (end == std::string_view::npos) end = cluster.size();
            o.level = parseLevel(cluster.substr(i, end - i));
            // Leaves i on the last digit, as the loop's increment then moves past it: in "-k9v"
            // the next character looked at is v.
            i = end - 1;
        } else if (c == 'S' || c == 'T' || c == 'p') {
            // The rest of the cluster, or the next argument, is the value.
            std::string_view value = i + 1 < cluster.size() ? cluster.substr(i + 1)
                                                            : cursor.valueFor(std::string("-") + c);
            // The value used up the cluster, so nothing is left to scan. This is why "-T4k" is an
            // error: its value is "4k".
            applyValue(o, c, value);
            return;
        } else if (const Flag* flag = findShortFlag(c)) {
            flag->apply(o);
        } else {
            throw UsageError(std::string("unknown option '-") + c + "'");
        }
    }
}

// A lone "-" is an operand, the name for standard input, and so is an empty argument.
bool isOption(std::string_view argument) {
    return argument.size() > 1 && argument[0] == '-';
}

// What libklex's KLEX_COMPRESSION accepts.
constexpr std::string_view kRunCompressionModes[] = {"quor", "zlib-streams", "zlib"};

// Modes must be spelled in full, unlike long option names.
std::string checkedRunCompression(std::string_view mode) {
    for (std::string_view known : kRunCompressionModes) {
        if (mode == known) return std::string(mode);
    }
    throw UsageError("run: --compress takes quor, zlib-streams or zlib, not '" + std::string(mode) + "'");
}

// No mode given counts as zlib, so this is false then; "quor" and "zlib-streams" both make it
// true.
bool writesQuor(const Options& o) {
    return o.runCompression && *o.runCompression != "zlib";
}

// klex run [-DIGITS | --level=N | --compress=MODE | --help] [--] PROGRAM [ARGS...]
Options parseRunOptions(ArgumentCursor cursor) {
    Options o;
    o.operation = Operation::run;
    while (!cursor.done()) {
        std::string_view argument = cursor.next();
        // The marker itself is dropped, and the loop at the end takes the words after it
        // unchanged.
        if (argument == "--") break;
        // The first operand is the program. Stopping here leaves its own options alone: "run
        // --compress=quor -9 cc -O2" takes level 9 and passes on "cc" and "-O2".
        if (!isOption(argument)) {
            o.operands.emplace_back(argument);
            break;
        }
        // Recognised before the general parser, whose tables do not hold this option. It therefore
        // cannot be abbreviated.
        if (argument == "--compress" || argument.starts_with("--compress=")) {
            std::size_t equals = argument.find('=');
            o.runCompression = checkedRunCompression(
                equals == std::string_view::npos ? cursor.valueFor(argument) : argument.substr(equals + 1));
            continue;
        }
        // A scratch Options lets the ordinary parsers be reused while only help and the level are
        // carried over. An option that sets neither, such as -k, is refused. The cursor is shared,
        // so "--level 5" works here as well.
        Options parsed;
        if (argument.starts_with("--")) applyLongOption(parsed, argument, cursor);
        else applyShortOptions(parsed, argument, cursor);
        if (parsed.help) o.help = true;
        else if (parsed.level) o.level = parsed.level;
        else throw UsageError("run takes only a level and --compress before the program: '" +
                              std::string(argument) + "'");
    }
    while (!cursor.done()) o.operands.emplace_back(cursor.next());
    // Help is the one request that needs no program.
    if (o.operands.empty() && !o.help) throw UsageError("run: no program given");
    // The level is libquor's: zlib output keeps the levels the program asks zlib for.
    if (o.level && !writesQuor(o)) {
        throw UsageError("run: a level applies to QUOR output only: add --compress=quor or "
                         "--compress=zlib-streams");
    }
    return o;
}

// Runs after parsing because the range follows the format, whichever option came first:
// "--level=12 --gzip" is refused even if libquor has a level 12. For run, gzip is never set, so
// libquor's range applies.
void checkLevelAndSuffix(const Options& o) {
    if (o.level) {
        int low = o.gzip ? kGzipMinLevel : QUOR_minCLevel();
        int high = o.gzip ? kGzipMaxLevel : QUOR_maxCLevel();
        if (*o.level < low || *o.level > high) {
            throw UsageError("compression level " + std::to_string(*o.level) + " is out of range (" +
                             std::to_string(low) + " to " + std::to_string(high) +
                             (o.gzip ? " with --gzip)" : ")"));
        }
    }
    // A suffix not given is fine here and gets its default later; one given but empty, as by
    // "--suffix=", is refused.
    if (o.suffix && (o.suffix->empty() || o.suffix->find('/') != std::string::npos)) {
        throw UsageError("invalid suffix '" + *o.suffix + "'");
    }
}

}  // namespace

namespace {

// KLEX_OPT's words: options only, which come before the command line's.
std::vector<std::string_view> environmentWords(std::string_view text) {
    // Splits on blanks without any quoting, so a value cannot contain a space. The words are views
    // into the text, which must stay in place while they are parsed. In " -9  -k" the words start
    // at 1 and 5.
    std::vector<std::string_view> words;
    constexpr std::string_view kSpace = " \t\n";
    for (std::size_t at = text.find_first_not_of(kSpace); at != std::string_view::npos;) {
        // The last word has no blank after it; the minimum turns npos into the text's length.
        std::size_t end = std::min(text.find_first_of(kSpace, at), text.size());
        words.push_back(text.substr(at, end - at));
        at = text.find_first_not_of(kSpace, end);
    }
    return words;
}

// What the name the command was called by asks for: klexcat is klex -dc, unklex klex -d.
Options defaultsFor(std::string_view programName) {
    Options o;
    // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole name is kept.
    // "/usr/bin/klexcat" gives "klexcat".
    std::string_view base = programName.substr(programName.find_last_of('/') + 1);
    if (base == "klexcat") {
        o.operation = Operation::decompress;
        o.toStdout = true;
    } else if (base == "unklex") {
        o.operation = Operation::decompress;
    }
    return o;
}

// Adds to what o already holds and resets nothing, which is what lets it run once for the
// environment and again for the arguments. Options and operands may be mixed in order.
void parseInto(Options& o, std::span<const std::string_view> args, bool operandsAllowed) {
    ArgumentCursor cursor(args);
    // Local to one call: a "--" in KLEX_OPT does not end the options of the command line.
    bool optionsEnded = false;
    while (!cursor.done()) {
        std::string_view argument = cursor.next();
        if (optionsEnded || !isOption(argument)) {
            if (!operandsAllowed) throw UsageError("KLEX_OPT holds options only, not '" + std::string(argument) + "'");
            o.operands.emplace_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument.starts_with("--")) {
            applyLongOption(o, argument, cursor);
        } else {
            applyShortOptions(o, argument, cursor);
        }
    }
}

}  // namespace

Options parseOptions(std::string_view programName, std::span<char* const> arguments, const char* environmentOptions) {
    std::vector<std::string_view> args(arguments.begin(), arguments.end());
    Options o = defaultsFor(programName);
    // "run" is the subcommand only as the first argument and only under a name that asks for no
    // operation itself: "klexcat run", "klex -k run" and "klex -- run" all mean a file called run.
    if (!args.empty() && args[0] == "run" && o.operation == Options{}.operation) {
        // The defaults are replaced and KLEX_OPT is not read on this path, so options set there
        // for compressing files do not reach run, which would refuse most of them.
        o = parseRunOptions(ArgumentCursor(std::span(args).subspan(1)));
        checkLevelAndSuffix(o);
        return o;
    }
    // Goes first so that the command line can override it: with KLEX_OPT=-9, "klex -1 f" uses
    // level 1. Operations are the exception, since askFor combines them.
    if (environmentOptions) parseInto(o, environmentWords(environmentOptions), false);
    parseInto(o, args, true);
    checkLevelAndSuffix(o);
    // Waits for both sources, so --json may come before -l or be in the environment.
    if (o.json && o.operation != Operation::list) throw UsageError("--json goes with --list");
    return o;
}

// The optional keeps a level of 0 that was asked for apart from no level, which gets the default.
int compressionLevel(const Options& options) {
    return options.level.value_or(options.gzip ? kGzipDefaultLevel : QUOR_defaultCLevel());
}

unsigned workerThreads(const Options& options) {
    if (options.threads != 0) return options.threads;
    // The processors this process may run on (taskset, cgroup cpusets), not the machine's.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The affinity call can fail, for instance when the kernel's mask is larger than cpu_set_t;
    // the count of online processors is used then.
    const long cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                              : ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which must not reach the conversion to unsigned below.
    if (cores < 1) return 1;
    // parseThreads bounds a count the user typed; this one comes from the system and needs the
    // same limit.
    return cores > QUOR_WORKERS_MAX ? QUOR_WORKERS_MAX : static_cast<unsigned>(cores);
}

// A suffix given is used exactly as typed, with no dot added: "-S x" gives "x".
std::string compressedSuffix(const Options& options) {
    return options.suffix.value_or(options.gzip ? ".gz" : ".quor");
}

// The QUOR level range and default are asked of libquor, so they follow the library. The rest is
// plain text that must be kept in step by hand with the option tables, the defaults in Options and
// the modes of run.
std::string helpText() {
    return "Usage: klex [OPTION]... [FILE]...\n"
           "       klex run [--compress=MODE [--level=N]] [--] PROGRAM [ARGUMENT]...\n"
           "Compress FILEs to QUOR frames (FILE.quor), or decompress QUOR frames, gzip members\n"
           "and zlib streams. With no FILE, or when FILE is -, read standard input and write\n"
           "standard output. klexcat is klex -dc, unklex is klex -d.\n"
           "\n"
           "  -c, --stdout      write on standard output, keep the input files\n"
           "  -d, --decompress  decompress QUOR frames, gzip members, zlib streams, in any mix\n"
           "  -f, --force       overwrite outputs, pass plain files through with -d,\n"
           "                    write compressed data to a terminal, follow links\n"
           "  -k, --keep        keep the input files (removed after success otherwise)\n"
           "  -l, --list        list compressed and uncompressed sizes (with -v each member)\n"
           "      --json        with -l: the same as one JSON document\n"
           "  -t, --test        check that the files decompress\n"
           "  -q, --quiet       suppress warnings\n"
           "  -r, --recursive   work on the files in directories, at every depth\n"
           "  -v, --verbose     show progress and a summary line per file\n"
           "  -S, --suffix=SUF  use suffix SUF on compressed files\n"
           "      --gzip        write gzip members (suffix .gz) instead of QUOR frames\n"
           "      --rsyncable   start afresh at points chosen by the content, so that a small\n"
           "                    change to the input changes a small part of the output\n"
           "  -N, --name        with -d, name the output and set its time as a gzip header says\n"
           "  -n, --no-name     store no name or time (klex never stores them)\n"
           "      --synchronous sync each output before its input is removed (the default syncs\n"
           "                    them in batches, once a file system)\n"
           "      --no-sync     leave syncing to the system, as gzip does by default\n"
           "  -T, --threads=N   compress or decompress QUOR frames on N threads, 0 for each\n"
           "                    processor this process may use (default 1; the output is the\n"
           "                    same for any N; --gzip output is one member coded in 128 KiB\n"
           "                    pieces on the N threads; gzip members are read on one thread)\n"
           "  -p, --processes=N the same as -T N\n"
           "  -1 ... -9         compression level; -1 or --fast is fastest, -9 or --best\n"
           "  -DIGITS, --level=N  any QUOR level (-12 is 12) from " +
           std::to_string(QUOR_minCLevel()) + " to " + std::to_string(QUOR_maxCLevel()) +
           "\n                    (default " + std::to_string(QUOR_defaultCLevel()) +
           "; 0 to 9 with --gzip, default " + std::to_string(kGzipDefaultLevel) +
           ")\n"
           "  -h, --help        show this help\n"
           "  -V, --version     show the version\n"
           "\n"
           "Long options may be shortened to any unique prefix. KLEX_OPT in the environment\n"
           "holds options read before the command line's.\n"
           "\n"
           "Examples:\n"
           "  klex -T 0 big.tar              big.tar.quor, on every processor\n"
           "  klex -dc logs.quor | less      read a compressed file\n"
           "  tar -I klex -cf dir.tar.quor dir   an archive through klex\n"
           "\n"
           "klex run runs PROGRAM with libklex preloaded: its decompression reads QUOR\n"
           "frames, zlib streams, gzip members and raw deflate, and its compression writes\n"
           "what zlib writes (--compress=zlib, the default). --compress=zlib-streams turns\n"
           "its zlib streams into QUOR frames, --compress=quor all it compresses; a level\n"
           "(-9, --level=N) sets theirs. Only programs on libklex read QUOR frames; read\n"
           "elsewhere:\n"
           "\n"
           "                            zlib (default)  zlib-streams  quor\n"
           "  git push, plain remote    yes             no            no\n"
           "  PNG, PDF streams          yes             no            no\n"
           "  HTTP deflate bodies       yes             no            no\n"
           "  pg_dump -Fc archives      yes             no            no\n"
           "  zip archives              yes             yes           no\n"
           "  gzip files, HTTP gzip     yes             yes           no\n"
           "\n"
           "Exit status: 0 success, 1 error, 2 warning.\n";
}

// The tool has no version number of its own: the string from libquor stands for both klex and the
// library.
std::string versionText() {
    return std::string("klex ") + QUOR_versionString() + "\nQUOR frame format " +
           std::to_string(QUOR_FORMAT_VERSION) + ", libquor " + QUOR_versionString() + ", zlib " + zlibVersion() +
           "\n";
}

}  // namespace cli
