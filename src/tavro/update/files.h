// The file side of applying an update, all blocking calls (run them through
// offload): find the executable, write the new one to a temporary file beside
// it and put it in place with one atomic rename.
#pragma once

#include "lib/base/error.h"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace tavro::update {

struct ExecutableFile {
    std::string path; // symbolic links resolved: the file that gets replaced
    std::string dir;
    mode_t mode = 0; // permission bits the new file keeps
};

// The file at path, or the running executable when path is empty.
Result<ExecutableFile> locateExecutable(std::string path);

// A temporary file in the executable's directory, removed on destruction
// unless it was installed.
class TempFile {
public:
    static Result<TempFile> CreateBeside(const ExecutableFile& exe);
    TempFile(TempFile&& o) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile();

    Result<void> Write(std::string_view data);
    // Gives the file the executable's mode, flushes it to disk, renames it
    // over the executable and flushes the directory entry.
    Result<void> InstallOver(const ExecutableFile& exe);

    const std::string& path() const { return path_; }

private:
    TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
    bool installed_ = false;
};

} // namespace tavro::update
