/*
 * Records pass through a chain of handlers built here: filters and fan-out handlers decide where a
 * record goes, and stream or file handlers turn it into a line and hand that to a Writer. The line
 * is formatted into a per-thread buffer before the handler's mutex is taken, so threads wait for
 * each other only during the write itself. The concrete classes stay private to this file, and
 * callers get them through factory functions as shared pointers. HandlerFor combines these
 * factories from textual settings and puts a level filter around the result.
 */
#include "log/handler.h"

#include "log/util.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace tavro::log {

namespace {

// Lower-case system error text: "no such file or directory".
std::string errnoText(int err) {
    char buf[128];
    // This relies on the GNU strerror_r, which returns the text and may leave buf untouched;
    // reading buf instead could give garbage.
    std::string s = strerror_r(err, buf, sizeof buf);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// Borrows the descriptor and never closes it; closing is up to whoever opened it.
class fdWriter final : public Writer {
public:
    fdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

    Result<void> Write(std::string_view b) override {
        // write(2) may accept only part of the data. If it takes 4 of 10 bytes, the view shrinks
        // to the remaining 6 and the loop goes on; a call interrupted by a signal before writing
        // anything is repeated.
        while (!b.empty()) {
            ssize_t n = ::write(fd_, b.data(), b.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail("write " + name_ + ": " + errnoText(errno));
            }
            b.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

private:
    int fd_;
    std::string name_;
};

class stdioWriter final : public Writer {
public:
    stdioWriter(std::FILE* f, std::string name) : f_(f), name_(std::move(name)) {}

    Result<void> Write(std::string_view b) override {
        std::size_t n = std::fwrite(b.data(), 1, b.size(), f_);
        if (n == b.size() && std::fflush(f_) == 0) return {};
        // Saved before any other library call can overwrite errno.
        int err = errno;
        // The error flag of a stdio stream is sticky, and the stream is shared with other code, so
        // it is reset once the failure has been captured.
        std::clearerr(f_);
        return fail("write " + name_ + ": " + errnoText(err));
    }

private:
    std::FILE* f_;
    std::string name_;
};

// The per-thread line buffer of stream handlers: formatting reuses its
// capacity instead of allocating per record. A handler reached again while
// the buffer is in use on this thread (a value whose text logs) gets a
// buffer of its own.
class LineBuffer {
public:
    // The first buffer on a thread claims the shared string; clear() empties it but keeps its
    // capacity. One created while that claim stands uses own_, so a nested record cannot overwrite
    // the half-built outer line.
    LineBuffer() {
        if (!busy_) {
            busy_ = true;
            s_ = &shared_;
            s_->clear();
        } else {
            s_ = &own_;
        }
    }
    // Only the claiming buffer may release the claim; a nested one returns early, since the outer
    // one is still in use. A shared string grown beyond 64 KiB is dropped, so one huge record does
    // not hold memory for the life of the thread.
    ~LineBuffer() {
        if (s_ != &shared_) return;
        if (shared_.capacity() > 64 * 1024) shared_ = std::string();
        busy_ = false;
    }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    std::string& str() { return *s_; }

private:
    static thread_local std::string shared_;
    static thread_local bool busy_;
    std::string own_;
    std::string* s_;
};
thread_local std::string LineBuffer::shared_;
thread_local bool LineBuffer::busy_ = false;

class streamHandler final : public Handler {
public:
    streamHandler(WriterPtr w, Format f) : w_(std::move(w)), f_(std::move(f)) {}

    Result<void> Log(const Record& r) override {
        LineBuffer buf;
        f_.AppendTo(r, buf.str());
        // Taken after formatting, so slow values do not block other threads, and a value that logs
        // to this same handler while being formatted does not deadlock.
        std::lock_guard lock(mu_);
        return w_->Write(buf.str());
    }

private:
    WriterPtr w_;
    Format f_;
    std::mutex mu_;
};

class fileHandler final : public ClosingHandler {
public:
    // w_ is built from the member path_, not the parameter, which has been moved from by then.
    // This works because path_ is declared before w_.
    fileHandler(int fd, std::string path, Format f)
        : fd_(fd), path_(std::move(path)), f_(std::move(f)), w_(fd, path_) {}
    // Also runs after an explicit Close, which then just returns an error that is ignored here.
    ~fileHandler() override { (void)Close(); }

    Result<void> Log(const Record& r) override {
        LineBuffer buf;
        f_.AppendTo(r, buf.str());
        std::lock_guard lock(mu_);
        // Checked under the same lock as the write, so Close cannot release the descriptor in
        // between. w_ keeps its own copy of the number, which could by then belong to another
        // file.
        if (fd_ < 0) return fail("write " + path_ + ": file already closed");
        return w_.Write(buf.str());
    }

    Result<void> Close() override {
        std::lock_guard lock(mu_);
        if (fd_ < 0) return fail("close " + path_ + ": file already closed");
        int fd = fd_;
        // Cleared before the result of close is known, so a failed close is not tried again on a
        // number that may have been reused.
        fd_ = -1;
        if (::close(fd) != 0) return fail("close " + path_ + ": " + errnoText(errno));
        return {};
    }

private:
    int fd_;
    std::string path_;
    Format f_;
    fdWriter w_;
    std::mutex mu_;
};

// Holds its lock for the whole inner call, formatting included. The inner handler must not log
// back through this one on the same thread, as std::mutex is not recursive.
class syncHandler final : public Handler {
public:
    explicit syncHandler(HandlerPtr h) : h_(std::move(h)) {}
    Result<void> Log(const Record& r) override {
        std::lock_guard lock(mu_);
        return h_->Log(r);
    }

private:
    HandlerPtr h_;
    std::mutex mu_;
};

// Keeps the default Enabled, which answers true: the predicate needs a finished record, so a level
// alone cannot settle it.
class filterHandler final : public Handler {
public:
    filterHandler(std::function<bool(const Record&)> pred, HandlerPtr h)
        : pred_(std::move(pred)), h_(std::move(h)) {}
    Result<void> Log(const Record& r) override {
        if (!pred_(r)) return {};
        return h_->Log(r);
    }

private:
    std::function<bool(const Record&)> pred_;
    HandlerPtr h_;
};

class lvlFilterHandler final : public Handler {
public:
    lvlFilterHandler(Lvl max, HandlerPtr h) : max_(max), h_(std::move(h)) {}
    Result<void> Log(const Record& r) override {
        // Less severe levels compare greater: with max at warn, error passes and info is dropped.
        if (r.lvl > max_) return {};
        return h_->Log(r);
    }
    // Asks the inner handler as well, so a level filter around the discard handler reports every
    // level as disabled.
    bool Enabled(Lvl lvl) const override { return lvl <= max_ && h_->Enabled(lvl); }

private:
    Lvl max_;
    HandlerPtr h_;
};

class multiHandler final : public Handler {
public:
    explicit multiHandler(std::vector<HandlerPtr> hs) : hs_(std::move(hs)) {}
    Result<void> Log(const Record& r) override {
        // A failing handler does not keep the later ones from getting the record.
        for (auto& h : hs_)
            (void)h->Log(r);
        return {};
    }

private:
    std::vector<HandlerPtr> hs_;
};

class discardHandler final : public Handler {
public:
    Result<void> Log(const Record&) override { return {}; }
    bool Enabled(Lvl) const override { return false; }
};

class funcHandler final : public Handler {
public:
    explicit funcHandler(std::function<Result<void>(const Record&)> fn) : fn_(std::move(fn)) {}
    Result<void> Log(const Record& r) override { return fn_(r); }

private:
    std::function<Result<void>(const Record&)> fn_;
};

HandlerPtr stdStreamHandler(std::FILE* f, int fd, std::string name) {
    return StreamHandler(StdioWriter(f, std::move(name)), IsTty(fd) ? TerminalFormat() : LogfmtFormat());
}

} // namespace

WriterPtr FdWriter(int fd, std::string name) {
    return std::make_shared<fdWriter>(fd, std::move(name));
}
WriterPtr StdioWriter(std::FILE* f, std::string name) {
    return std::make_shared<stdioWriter>(f, std::move(name));
}

HandlerPtr StreamHandler(WriterPtr w, Format fmt) {
    return std::make_shared<streamHandler>(std::move(w), std::move(fmt));
}

Result<std::shared_ptr<ClosingHandler>> FileHandler(const std::string& path, Format fmt) {
    int fd;
    // Owner only: records can carry addresses, names and tokens of others.
    do {
        // O_APPEND makes each write land at the current end of the file, even when another process
        // appends too. O_CLOEXEC keeps the descriptor from leaking into programs the process
        // starts.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
    return std::make_shared<fileHandler>(fd, path, std::move(fmt));
}

HandlerPtr SyncHandler(HandlerPtr h) {
    return std::make_shared<syncHandler>(std::move(h));
}

HandlerPtr FilterHandler(std::function<bool(const Record&)> pred, HandlerPtr h) {
    return std::make_shared<filterHandler>(std::move(pred), std::move(h));
}

HandlerPtr LvlFilterHandler(Lvl max, HandlerPtr h) {
    return std::make_shared<lvlFilterHandler>(max, std::move(h));
}

HandlerPtr MultiHandler(std::vector<HandlerPtr> hs) {
    return std::make_shared<multiHandler>(std::move(hs));
}

HandlerPtr DiscardHandler() {
    // The handler has no state, so one instance serves all callers.
    static const HandlerPtr h = std::make_shared<discardHandler>();
    return h;
}

HandlerPtr FuncHandler(std::function<Result<void>(const Record&)> fn) {
    return std::make_shared<funcHandler>(std::move(fn));
}

HandlerPtr StdoutHandler() {
    // Never destroyed: loggers may still write during static destruction.
    static const HandlerPtr* h = new HandlerPtr(stdStreamHandler(stdout, STDOUT_FILENO, "/dev/stdout"));
    return *h;
}

HandlerPtr StderrHandler() {
    static const HandlerPtr* h = new HandlerPtr(stdStreamHandler(stderr, STDERR_FILENO, "/dev/stderr"));
    return *h;
}

Result<HandlerPtr> HandlerFor(std::string_view target, std::string_view level, std::string_view format) {
    // Settings are checked before anything is opened, so a bad level or format never creates a log
    // file. When both are wrong, the level is reported.
    auto lvl = LvlFromString(level);
    if (!lvl) return fail(lvl.error().wrap("Invalid log level"));

    bool terminal = false;
    if (format == "term" || format == "terminal") {
        terminal =
            (target == "stdout" && IsTty(STDOUT_FILENO)) || (target == "stderr" && IsTty(STDERR_FILENO));
    } else if (format != "json" && format != "logfmt") {
        return fail("Invalid log format: " + std::string(format));
    }
    // JSON is chosen whatever the target is; the terminal flag matters only for the other formats.
    Format f = format == "json" ? JsonFormat() : terminal ? TerminalFormat() : LogfmtFormat();

    HandlerPtr h;
    if (target == "false") {
        h = DiscardHandler();
    } else if (target == "stdout") {
        h = StreamHandler(StdioWriter(stdout, "/dev/stdout"), f);
    } else if (target == "stderr") {
        h = StreamHandler(StdioWriter(stderr, "/dev/stderr"), f);
    } else {
        std::string path(target);
        auto fh = FileHandler(path, f);
        if (!fh) return fail("Failed to open log file '" + path + "': " + fh.error().message());
        h = *fh;
    }
    // The level filter is outermost, so dropped records are not even formatted.
    return LvlFilterHandler(*lvl, h);
}

} // namespace tavro::log
