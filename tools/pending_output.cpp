#include "pending_output.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "diagnostics.h"

namespace cli {
namespace {

// The temporary file being written, for the signal handler. The tool writes one output at a
// time, so one slot is enough.
char g_temporary_path[PATH_MAX];
volatile std::sig_atomic_t g_has_temporary = 0;

extern "C" void remove_temporary_and_die(int signal_number) {
    if (g_has_temporary) ::unlink(g_temporary_path);
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void install_signal_cleanup() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
        struct sigaction action {};
        if (::sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
        action.sa_handler = remove_temporary_and_die;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(signal_number, &action, nullptr);
    }
}

void remember_temporary(const std::string& path) {
    g_has_temporary = 0;
    if (path.size() >= sizeof g_temporary_path) return;  // mkostemp has refused it already
    std::memcpy(g_temporary_path, path.c_str(), path.size() + 1);
    g_has_temporary = 1;
}

// "dir/.name.XXXXXX" for "dir/name": hidden, and on the same file system as the final name.
std::string temporary_template(const std::string& final_path) {
    std::size_t slash = final_path.find_last_of('/');
    std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    return final_path.substr(0, base) + "." + final_path.substr(base) + ".XXXXXX";
}

// rename() that fails with EEXIST instead of replacing an existing file.
int rename_without_replacing(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // The file system cannot do it in one step: a hard link refuses an existing name too.
    if (::link(from, to) != 0) return -1;
    ::unlink(from);
    return 0;
}

// The directory that holds path, for fsync after a rename into it.
std::string directory_of(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void sync_directory(const std::string& path) {
    std::string directory = directory_of(path);
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw_errno("cannot sync " + directory);
}

[[noreturn]] void throw_exists(const std::string& path) {
    throw OperandSkipped(path + " already exists; not overwritten (use -f to replace it)");
}

}  // namespace

void refuse_existing(const std::string& path, bool replace_existing) {
    struct stat existing {};
    if (!replace_existing && ::lstat(path.c_str(), &existing) == 0) throw_exists(path);
}

PendingOutput::PendingOutput(std::string final_path)
    : final_path_(std::move(final_path)), temporary_path_(temporary_template(final_path_)) {
    install_signal_cleanup();
    fd_ = UniqueFd(::mkostemp(temporary_path_.data(), O_CLOEXEC));
    if (fd_.get() < 0) throw_errno("cannot create a file next to " + final_path_);
    remember_temporary(temporary_path_);
}

PendingOutput::~PendingOutput() {
    if (committed_) return;
    g_has_temporary = 0;
    ::unlink(temporary_path_.c_str());
}

void PendingOutput::copy_attributes(const struct stat& source) {
    // The owner first: changing it clears set-user-ID bits, which fchmod then restores.
    if (::fchown(fd(), source.st_uid, source.st_gid) != 0) {
        [[maybe_unused]] int ignored = ::fchown(fd(), static_cast<uid_t>(-1), source.st_gid);
    }
    if (::fchmod(fd(), source.st_mode & 07777) != 0) throw_errno("cannot set the mode of " + final_path_);
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(fd(), times) != 0) throw_errno("cannot set the times of " + final_path_);
}

void PendingOutput::commit(bool replace_existing, bool durable) {
    if (durable && ::fsync(fd()) != 0) throw_errno("cannot sync " + final_path_);
    int result = replace_existing ? std::rename(temporary_path_.c_str(), final_path_.c_str())
                                  : rename_without_replacing(temporary_path_.c_str(), final_path_.c_str());
    if (result != 0) {
        if (errno == EEXIST) throw_exists(final_path_);
        throw_errno("cannot create " + final_path_);
    }
    committed_ = true;
    g_has_temporary = 0;
    if (durable) sync_directory(final_path_);
}

}  // namespace cli
