#include "pending_output.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "diagnostics.h"
#include "sync_batch.h"

namespace cli {
namespace {

// The temporary file being written, for the signal handler. The tool writes one output at a
// time, so one slot is enough.
char g_temporaryPath[PATH_MAX];
volatile std::sig_atomic_t g_hasTemporary = 0;

extern "C" void removeTemporaryAndDie(int signalNumber) {
    if (g_hasTemporary) ::unlink(g_temporaryPath);
    abandonBatchFromSignal();
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void installSignalCleanup() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
        struct sigaction action {};
        if (::sigaction(signalNumber, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        action.sa_handler = removeTemporaryAndDie;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(signalNumber, &action, nullptr);
    }
}

void rememberTemporary(const std::string& path) {
    g_hasTemporary = 0;
    if (path.size() >= sizeof g_temporaryPath) return;  // mkostemp has refused it already
    std::memcpy(g_temporaryPath, path.c_str(), path.size() + 1);
    g_hasTemporary = 1;
}

// "dir/.name.XXXXXX" for "dir/name": hidden, and on the same file system as the final name.
std::string temporaryTemplate(const std::string& finalPath) {
    std::size_t slash = finalPath.find_last_of('/');
    std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    return finalPath.substr(0, base) + "." + finalPath.substr(base) + ".XXXXXX";
}

// rename() that fails with EEXIST instead of replacing an existing file.
int renameWithoutReplacing(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // The file system cannot do it in one step: a hard link refuses an existing name too.
    if (::link(from, to) != 0) return -1;
    ::unlink(from);
    return 0;
}

// The directory that holds path, for fsync after a rename into it.
std::string directoryOf(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void syncDirectory(const std::string& path) {
    std::string directory = directoryOf(path);
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) throwErrno("cannot sync " + directory);
}

[[noreturn]] void throwExists(const std::string& path) {
    throw OperandSkipped(path + " already exists; not overwritten (use -f to replace it)");
}

}  // namespace

void refuseExisting(const std::string& path, bool replaceExisting) {
    struct stat existing {};
    if (!replaceExisting && ::lstat(path.c_str(), &existing) == 0) throwExists(path);
}

PendingOutput::PendingOutput(std::string finalPath)
    : finalPath_(std::move(finalPath)), temporaryPath_(temporaryTemplate(finalPath_)) {
    installSignalCleanup();
    fd_ = UniqueFd(::mkostemp(temporaryPath_.data(), O_CLOEXEC));
    if (fd_.get() < 0) throwErrno("cannot create a file next to " + finalPath_);
    rememberTemporary(temporaryPath_);
}

PendingOutput::~PendingOutput() {
    if (committed_) return;
    g_hasTemporary = 0;
    ::unlink(temporaryPath_.c_str());
}

void PendingOutput::copyAttributes(const struct stat& source) {
    // The owner first: changing it clears set-user-ID bits, which fchmod then restores.
    if (::fchown(fd(), source.st_uid, source.st_gid) != 0) {
        [[maybe_unused]] int ignored = ::fchown(fd(), static_cast<uid_t>(-1), source.st_gid);
    }
    if (::fchmod(fd(), source.st_mode & 07777) != 0) throwErrno("cannot set the mode of " + finalPath_);
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(fd(), times) != 0) throwErrno("cannot set the times of " + finalPath_);
}

void PendingOutput::commit(bool replaceExisting, bool durable) {
    if (durable && ::fsync(fd()) != 0) throwErrno("cannot sync " + finalPath_);
    int result = replaceExisting ? std::rename(temporaryPath_.c_str(), finalPath_.c_str())
                                 : renameWithoutReplacing(temporaryPath_.c_str(), finalPath_.c_str());
    if (result != 0) {
        if (errno == EEXIST) throwExists(finalPath_);
        throwErrno("cannot create " + finalPath_);
    }
    committed_ = true;
    g_hasTemporary = 0;
    if (durable) syncDirectory(finalPath_);
}

}  // namespace cli
