#include "sync_batch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "diagnostics.h"
#include "input_file.h"
#include "posix_io.h"

namespace cli {
namespace {

// A batch ends after this many outputs, or this many bytes of them: the inputs wait no
// longer, and a signal undoes no more.
constexpr std::size_t kMaxFiles = 128;
constexpr std::uint64_t kMaxBytes = 256 << 20;

// A file's identity; an input is one name of it, in one directory.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> idOf(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return FileId{status.st_dev, status.st_ino};
}

struct Entry {
    std::string output, input;
    std::optional<FileId> inputId, inputDirectoryId;
    dev_t outputDevice = 0;
};

std::vector<Entry> g_entries;
std::uint64_t g_bytes = 0;

// The outputs again, for the signal handler: fixed storage, each slot written before the
// count that makes it visible.
char g_outputs[kMaxFiles][PATH_MAX];
volatile std::sig_atomic_t g_outputCount = 0;

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string_view baseName(const std::string& path) {
    return std::string_view(path).substr(path.find_last_of('/') + 1);
}

// syncfs on the file system that holds path's directory; the errno text on failure.
std::string syncFileSystemOf(const std::string& path) {
    UniqueFd fd(::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::syncfs(fd.get()) != 0) return errnoText(errno);
    return {};
}

}  // namespace

void deferRemoval(const std::string& outputPath, const std::string& inputPath, std::uint64_t outputBytes) {
    Entry entry{outputPath, inputPath, idOf(inputPath), idOf(directoryOf(inputPath))};
    if (std::optional<FileId> output = idOf(outputPath)) entry.outputDevice = output->device;
    const std::size_t slot = g_entries.size();
    g_entries.push_back(std::move(entry));
    if (outputPath.size() < PATH_MAX) {
        std::memcpy(g_outputs[slot], outputPath.c_str(), outputPath.size() + 1);
    } else {
        g_outputs[slot][0] = '\0';
    }
    g_outputCount = static_cast<std::sig_atomic_t>(slot + 1);
    g_bytes += outputBytes;
    if (g_entries.size() >= kMaxFiles || g_bytes >= kMaxBytes) endBatch();
}

void endBatch() {
    // One sync for each file system; the outputs on one whose sync failed keep their inputs.
    std::vector<dev_t> synced, failed;
    for (const Entry& entry : g_entries) {
        dev_t device = entry.outputDevice;
        if (std::find(synced.begin(), synced.end(), device) != synced.end() ||
            std::find(failed.begin(), failed.end(), device) != failed.end()) {
            continue;
        }
        std::string error = syncFileSystemOf(entry.output);
        (error.empty() ? synced : failed).push_back(device);
        if (!error.empty()) reportError(directoryOf(entry.output), "cannot sync: " + error + " (inputs kept)");
    }
    g_outputCount = 0;
    for (const Entry& entry : g_entries) {
        if (std::find(failed.begin(), failed.end(), entry.outputDevice) == failed.end()) removeInput(entry.input);
    }
    g_entries.clear();
    g_bytes = 0;
}

bool isAboutToBeRemoved(const std::string& path, const struct stat& status) {
    const FileId id{status.st_dev, status.st_ino};
    for (const Entry& entry : g_entries) {
        // The same file by the same name: another hard link to it stays.
        if (entry.inputId == id && baseName(entry.input) == baseName(path) &&
            entry.inputDirectoryId == idOf(directoryOf(path))) {
            return true;
        }
    }
    return false;
}

void abandonBatchFromSignal() {
    for (std::sig_atomic_t i = 0; i < g_outputCount; ++i) {
        if (g_outputs[i][0] != '\0') ::unlink(g_outputs[i]);
    }
    g_outputCount = 0;
}

}  // namespace cli
