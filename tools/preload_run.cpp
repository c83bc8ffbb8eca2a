#include "preload_run.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <klex.h>
#include <quor.h>

#include "diagnostics.h"

namespace cli {
namespace {

// The file the dynamic linker loaded a symbol from: the very libklex and libquor this tool
// runs on, from the build tree or the installed lib directory alike. The name is kept as the
// linker found it (the soname link, not the file it points to), made absolute, so that it
// still holds in another working directory, and without the "bin/../lib" of an installed
// tool's RUNPATH (its $ORIGIN is a real directory, so dropping the ".." is exact).
std::string libraryHolding(const void* symbol) {
    Dl_info info{};
    if (::dladdr(symbol, &info) == 0 || !info.dli_fname || !*info.dli_fname) return {};
    std::filesystem::path path = info.dli_fname;
    if (path.is_relative()) {
        char directory[PATH_MAX];
        if (!::getcwd(directory, sizeof directory)) return {};
        path = std::filesystem::path(directory) / path;
    }
    return path.lexically_normal().string();
}

}  // namespace

int runWithLibklex(const Options& options) {
    std::string libklex = libraryHolding(reinterpret_cast<const void*>(&KLEX_useQUORcompression));
    std::string libquor = libraryHolding(reinterpret_cast<const void*>(&QUOR_versionNumber));
    if (libklex.empty() || libquor.empty()) {
        reportError("run", "cannot find the loaded libklex.so.1");
        return 1;
    }
    // libquor first, so that libklex finds it even where the linker's search path does not.
    std::string preload = libquor + ":" + libklex;
    if (const char* existing = std::getenv("LD_PRELOAD"); existing && *existing) preload += std::string(":") + existing;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    if (options.level) ::setenv("_QUOR_COMPRESSION_LEVEL", std::to_string(*options.level).c_str(), 1);
    // Set whatever the environment held: the command line decides, as it does for the level.
    ::setenv("KLEX_COMPRESSION", options.runCompression.value_or("zlib").c_str(), 1);

    std::vector<char*> argv;
    for (const std::string& argument : options.operands) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    int error = errno;
    reportError(options.operands[0], "cannot run: " + errnoText(error));
    return error == ENOENT ? 127 : 126;
}

}  // namespace cli
