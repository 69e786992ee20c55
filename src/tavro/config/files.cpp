// Configuration files on disk: reading and merging, rewriting the authtoken,
// and the default location.
#include "tavro/config/config.h"
#include "tavro/config/config_log.h"
#include "tavro/config/os_error.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavro {
namespace fs = std::filesystem;

namespace {

// The path made absolute and cleaned; empty when the current directory is
// unknown, so that opening it fails.
std::string absolutePath(const std::string& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) return {};
    std::string s = abs.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

Result<std::string> readOpenFile(int fd, const std::string& path) {
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(osError("read", path, errno));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd_;
};

// mkdir -p with mode 0700 for every directory created; existing ones keep
// their mode.
Result<void> makeDirs(const fs::path& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return fail(osError("mkdir", dir.string(), ENOTDIR));
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        auto r = makeDirs(dir.parent_path());
        if (!r) return r;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(osError("mkdir", dir.string(), errno));
    return {};
}

// Replaces the file's contents in one step: a reader sees the old file or
// the new one, never a half-written file.
Result<void> writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
    fs::path target(path);
    // Through a symbolic link to the file it names, leaving the link itself.
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::canonical(target, ec);
        if (!ec) target = resolved;
    }
    std::string tmpl = target.string() + ".tmp-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) return fail(osError("open", target.string(), errno));
    std::string tmp(name.data());
    auto cleanup = [&](Error e) -> Result<void> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };
    if (::fchmod(fd, mode) != 0) return cleanup(osError("chmod", tmp, errno));
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return cleanup(osError("write", target.string(), errno));
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return cleanup(osError("sync", target.string(), errno));
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(osError("close", target.string(), err));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fail(osError("rename", target.string(), err));
    }
    return {};
}

} // namespace

Result<void> Config::ReadFiles(const std::vector<std::string>& paths) {
    for (const auto& given : paths) {
        std::string path = absolutePath(given);
        int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::optional<Error> openErr;
        if (fd < 0) openErr = osError("open", path, path.empty() ? ENOENT : errno);
        config_log::openConfigFile(path, openErr);
        if (openErr)
            return fail(fmt::format("Error reading configuration file '{}': {}", path, openErr->message()));
        FileCloser closer(fd);

        auto bytes = readOpenFile(fd, path);
        Result<Config> c = bytes ? readConfig(*bytes) : Result<Config>(fail(bytes.error()));
        if (!c)
            return fail(fmt::format("Error reading configuration file '{}': {}", path, c.error().message()));
        ConfigPaths.push_back(path);
        Merge(*c);
    }
    return {};
}

Result<void> saveAuthtoken(const std::string& path, const std::string& token) {
    if (token.empty()) return {};

    Config c;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        FileCloser closer(fd);
        auto bytes = readOpenFile(fd, path);
        if (!bytes) return fail(bytes.error());
        auto decoded = decodeConfig(*bytes);
        if (!decoded) return fail(decoded.error());
        c = std::move(*decoded);
    } else if (errno != ENOENT) {
        // Only a missing file starts afresh; replacing a file we could not
        // read would lose whatever it held.
        return fail(osError("open", path, errno));
    }

    if (c.Authtoken == token) return {};
    c.Authtoken = token;
    std::string doc = encodeConfig(c);
    auto r = makeDirs(fs::path(path).parent_path());
    if (!r) return r;
    return writeFileAtomic(path, doc, 0600);
}

Result<std::string> userDatabaseHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    for (;;) {
        int err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
        if (err == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (err != 0) return fail("user: lookup of the current user failed: " + errnoText(err));
        if (!result) return fail(fmt::format("user: unknown user id {}", ::getuid()));
        return std::string(pw.pw_dir);
    }
}

std::string computeDefaultConfigPath(HomeLookup lookup) {
    std::string home;
    auto h = lookup();
    if (h) {
        home = *h;
    } else {
        const char* env = std::getenv("HOME");
        home = env ? env : "";
        config_log::homeFallback(h.error(), home);
    }
    return (fs::path(home) / ".tavro2" / "tavro.yml").string();
}

const std::string& defaultConfigPath() {
    static const std::string path = computeDefaultConfigPath();
    return path;
}

} // namespace tavro
