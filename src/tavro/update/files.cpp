/*
 * Replaces an executable on disk in steps that leave the old file in place until the final rename.
 * The caller locates the executable, creates a temporary file beside it, writes the new content
 * and installs it, passing the same ExecutableFile throughout. If a step before the rename fails,
 * the TempFile's destructor removes the partial file.
 */
#include "tavro/update/files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavro::update {

namespace {

// Reads errno, so call it directly after the failing call.
Error sysError(std::string_view what, const std::string& path) {
    return Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

} // namespace

Result<ExecutableFile> locateExecutable(std::string path) {
    if (path.empty()) path = "/proc/self/exe";
    std::vector<char> buf(PATH_MAX + 1);
    if (!realpath(path.c_str(), buf.data())) return fail(sysError("locating the executable", path));
    ExecutableFile exe;
    exe.path = buf.data();
    struct stat st {};
    if (stat(exe.path.c_str(), &st) != 0) return fail(sysError("stat", exe.path));
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", exe.path));
    exe.mode = st.st_mode & 07777;
    auto slash = exe.path.rfind('/');
    // A file directly under the root has its slash at 0, where the substring would be empty.
    exe.dir = slash == 0 ? "/" : exe.path.substr(0, slash);
    return exe;
}

Result<TempFile> TempFile::CreateBeside(const ExecutableFile& exe) {
    auto base = exe.path.substr(exe.path.rfind('/') + 1);
    // The same directory means the same file system, which rename requires. For "/opt/agent" the
    // template is "/opt/.agent.update-XXXXXX", and mkostemp replaces the X's.
    std::string tmpl = (exe.dir == "/" ? "" : exe.dir) + "/." + base + ".update-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(sysError("creating a temporary file in", exe.dir));
    return TempFile(fd, name.data());
}

TempFile::TempFile(TempFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), installed_(o.installed_) {
    o.fd_ = -1;
    // Keeps the moved-from object from unlinking the file that now belongs to the new one.
    o.installed_ = true;
}

TempFile::~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!installed_ && !path_.empty()) unlink(path_.c_str());
}

Result<void> TempFile::Write(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sysError("writing", path_));
        }
        // write may accept only part of the data; the loop continues with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> TempFile::InstallOver(const ExecutableFile& exe) {
    if (fchmod(fd_, exe.mode) != 0) return fail(sysError("setting the mode of", path_));
    // The data must be on disk before the new name is, or a power cut could
    // leave an empty executable behind.
    if (fsync(fd_) != 0) return fail(sysError("syncing", path_));
    int fd = fd_;
    // Cleared before close, so the destructor cannot close the same number again, even if close
    // reports an error.
    fd_ = -1;
    if (close(fd) != 0) return fail(sysError("closing", path_));
    if (rename(path_.c_str(), exe.path.c_str()) != 0) return fail(sysError("replacing", exe.path));
    installed_ = true;
    int dirFd = open(exe.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd); // the rename is done; a failed flush of the entry changes nothing now
        close(dirFd);
    }
    return {};
}

} // namespace tavro::update
