// The terminal adaptor. ncurses is not safe to use from two threads, and
// writing to a terminal can block, so every ncurses call after start-up runs
// on one thread of the adaptor's own: it paints the newest frame the loop
// left for it, reads the keyboard, and follows size changes. The loop only
// hands over frames and receives events, and never waits for the terminal.
#include "lib/base/async.h"
#include "tavro/console/terminal.h"

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <langinfo.h>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <wchar.h>

// Functions, not macros: curses' macros (move, clear, ...) would rewrite
// ordinary names of ours.
#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

namespace tavro::console {

namespace {

std::string osError(std::string_view what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

// ncurses writes wide characters in the encoding of LC_CTYPE. A process
// started without any locale set would get ASCII only; nearly every terminal
// (and every tmux pane) reads UTF-8, so that is taken instead.
void chooseCharacterLocale() {
    std::setlocale(LC_CTYPE, "");
    std::string_view codeset = nl_langinfo(CODESET);
    if (codeset == "ANSI_X3.4-1968" || codeset == "ASCII") std::setlocale(LC_CTYPE, "C.UTF-8");
}

// Why the terminal in TERM cannot be driven, if it cannot.
std::optional<std::string> checkTerminalType(int fd) {
    const char* term = std::getenv("TERM");
    if (!term || !*term) return "TERM is not set";
    int err = 0;
    if (setupterm(term, fd, &err) != OK) {
        if (err == 0) return fmt::format("terminal type {} is not in the terminfo database", term);
        if (err == 1) return fmt::format("terminal type {} is a hardcopy terminal", term);
        return "the terminfo database could not be found";
    }
    const char* cup = tigetstr(const_cast<char*>("cup"));
    bool addressable = cup != nullptr && cup != reinterpret_cast<char*>(-1);
    del_curterm(cur_term);
    if (!addressable) return fmt::format("terminal type {} cannot move the cursor", term);
    return std::nullopt;
}

class ncursesTerminal final : public Terminal, public std::enable_shared_from_this<ncursesTerminal> {
public:
    explicit ncursesTerminal(const Executor& ex) : ex_(ex), winch_(ex), started_(ex, 1), closed_(ex, 1) {}
    ~ncursesTerminal() override {
        // Only when Close was never awaited (a program fault elsewhere):
        // still give the screen back before the thread goes.
        if (thread_.joinable()) {
            requestClose();
            thread_.join();
        }
        release();
    }

    Task<Result<void>> Open(EventFn onEvent) override {
        onEvent_ = std::move(onEvent);
        chooseCharacterLocale();
        // Our own handler must be in place before ncurses starts: it only
        // installs its own where none is, and ours wakes the thread.
        error_code ec;
        winch_.add(SIGWINCH, ec);
        if (ec) {
            release();
            co_return fail("watch terminal size: " + ec.message());
        }
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) {
            int e = errno;
            release();
            co_return fail(osError("eventfd", e));
        }
        // Even starting writes to the terminal, so it happens on the thread
        // too.
        thread_ = std::thread([self = this] {
            auto r = self->start();
            bool ok = r.has_value();
            asio::post(self->ex_, [weak = self->weak_from_this(), r = std::move(r)]() mutable {
                if (auto t = weak.lock()) trySend(t->started_, std::move(r));
            });
            if (ok) self->loop();
        });
        auto started = co_await recv(started_);
        if (!started || !*started) {
            thread_.join();
            release();
            co_return fail(started ? started->error() : Error("the terminal did not start"));
        }
        waitResize();
        co_return Result<void>{};
    }

    TermSize Size() const override { return {width_.load(), height_.load()}; }

    void Draw(Grid frame) override {
        if (!thread_.joinable()) return;
        request([&frame](Shared& s) { s.frame = std::move(frame); });
    }

    Task<void> Close() override {
        if (thread_.joinable()) {
            requestClose();
            // The thread says when the screen is restored; joining it then
            // does not hold up the loop.
            co_await recv(closed_);
            thread_.join();
        }
        release();
    }

private:
    // What the loop hands to the thread.
    struct Shared {
        std::optional<Grid> frame;
        bool resized = false;
    };

    // ---- on the thread ---------------------------------------------------

    Result<void> start() {
        fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return fail(osError("open /dev/tty", errno));
        if (auto why = checkTerminalType(fd_)) return fail(*why);
        int dupFd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (dupFd < 0) return fail(osError("dup /dev/tty", errno));
        file_ = ::fdopen(dupFd, "r+");
        if (!file_) {
            int e = errno;
            ::close(dupFd);
            return fail(osError("fdopen /dev/tty", e));
        }
        screen_ = newterm(nullptr, file_, file_);
        if (!screen_) return fail("the terminal could not be set up");
        set_term(screen_);
        raw();
        noecho();
        nonl();
        curs_set(0);
        if (has_colors() && start_color() == OK) {
            colors_ = COLORS;
            defaultColors_ = use_default_colors() == OK;
        }
        width_ = COLS;
        height_ = LINES;
        return {};
    }

    void release() {
        if (screen_) {
            delscreen(screen_);
            screen_ = nullptr;
        }
        if (file_) {
            std::fclose(file_);
            file_ = nullptr;
        }
        if (wake_ >= 0) ::close(wake_);
        wake_ = -1;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        error_code ec;
        winch_.clear(ec);
        winch_.cancel(ec);
    }

    void waitResize() {
        winch_.async_wait([weak = weak_from_this()](error_code ec, int) {
            auto self = weak.lock();
            if (ec || !self) return;
            self->request([](Shared& s) { s.resized = true; });
            self->waitResize();
        });
    }

    template <class F> void request(F&& change) {
        {
            std::lock_guard lock(mu_);
            change(shared_);
        }
        wakeThread();
    }
    void requestClose() {
        {
            std::lock_guard lock(mu_);
            closing_ = true;
        }
        wakeThread();
    }
    void wakeThread() {
        std::uint64_t one = 1;
        ssize_t n = ::write(wake_, &one, sizeof one);
        (void)n; // a full counter is still a wake-up
    }

    // Posts an event to the loop.
    void report(TermEvent ev) {
        asio::post(ex_, [weak = weak_from_this(), ev = std::move(ev)]() mutable {
            auto self = weak.lock();
            if (self && self->onEvent_) self->onEvent_(std::move(ev));
        });
    }

    void loop() {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        while (true) {
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                report({TermEvent::Kind::error, 0, osError("poll /dev/tty", errno)});
                break;
            }
            if (fds[1].revents) {
                std::uint64_t count;
                ssize_t r = ::read(wake_, &count, sizeof count);
                (void)r;
                Shared s;
                {
                    std::lock_guard lock(mu_);
                    s = std::exchange(shared_, Shared{});
                }
                if (closing()) break;
                if (s.resized) followSize();
                if (s.frame) paint(*s.frame);
            }
            if (fds[0].fd >= 0 && fds[0].revents) readKeys(fds[0]);
        }
        endwin();
        asio::post(ex_, [weak = weak_from_this()] {
            if (auto self = weak.lock()) trySend(self->closed_);
        });
        // Keep waiting for the close request when the loop ended on an error.
        if (!closing()) waitForClose();
    }

    bool closing() {
        std::lock_guard lock(mu_);
        return closing_;
    }
    void waitForClose() {
        pollfd wake{wake_, POLLIN, 0};
        while (!closing()) {
            std::uint64_t count;
            if (::poll(&wake, 1, -1) > 0) {
                ssize_t r = ::read(wake_, &count, sizeof count);
                (void)r;
            }
        }
    }

    void readKeys(pollfd& p) {
        unsigned char buf[256];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            for (ssize_t i = 0; i < n; i++)
                report({TermEvent::Kind::key, buf[i], {}});
            return;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        // The terminal is gone: end of input or a hang-up.
        report({TermEvent::Kind::error, 0,
                n == 0 ? "read /dev/tty: end of input" : osError("read /dev/tty", errno)});
        p.fd = -1;
    }

    void followSize() {
        winsize ws{};
        if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
            resize_term(ws.ws_row, ws.ws_col);
            // What the terminal shows after a size change (kept, reflowed
            // or cleared) is unknown: the next frame is painted whole.
            clearok(curscr, TRUE);
            width_ = ws.ws_col;
            height_ = ws.ws_row;
        }
        report({TermEvent::Kind::resize, 0, {}});
    }

    short colorIndex(int index, bool isForeground) {
        if (index == Color::terminalDefault) {
            if (defaultColors_) return -1;
            return isForeground ? COLOR_WHITE : COLOR_BLACK;
        }
        if (index < colors_) return static_cast<short>(index);
        // A terminal of 8 or 16 colours has no palette 16: its black is 0.
        return index == 16 ? COLOR_BLACK : static_cast<short>(index % 8);
    }

    short pairFor(Color fg, Color bg) {
        if (colors_ == 0) return 0;
        auto key = std::make_pair(colorIndex(fg.index, true), colorIndex(bg.index, false));
        auto it = pairs_.find(key);
        if (it != pairs_.end()) return it->second;
        short n = static_cast<short>(pairs_.size() + 1);
        if (n >= COLOR_PAIRS) return 0;
        init_pair(n, key.first, key.second);
        pairs_.emplace(key, n);
        return n;
    }

    void paint(const Grid& g) {
        int rows = std::min(g.height(), height_.load());
        int cols = std::min(g.width(), width_.load());
        for (int y = 0; y < rows; y++) {
            for (int x = 0; x < cols; x++) {
                const Cell& c = g.at(x, y);
                wchar_t ch = static_cast<wchar_t>(c.ch);
                int w = ::wcwidth(ch);
                // A control character would show as a caret sequence two
                // cells wide, and a wide one needs its second cell.
                if (w < 0 || (w > 1 && x + 1 >= cols)) {
                    ch = L'?';
                    w = 1;
                }
                wchar_t text[2] = {ch, 0};
                cchar_t cc;
                attr_t attrs = c.fg.bold ? A_BOLD : A_NORMAL;
                setcchar(&cc, text, attrs, pairFor(c.fg, c.bg), nullptr);
                mvwadd_wch(stdscr, y, x, &cc);
                if (w > 1) x += w - 1;
            }
        }
        wnoutrefresh(stdscr);
        doupdate();
    }

    Executor ex_;
    asio::signal_set winch_;
    Chan<Result<void>> started_;
    Signal closed_;
    EventFn onEvent_;
    int fd_ = -1;
    int wake_ = -1;
    std::FILE* file_ = nullptr;
    SCREEN* screen_ = nullptr;
    std::thread thread_;
    // Read from two threads: the terminal thread writes the size as the
    // screen changes and paints by it, the loop reads it in Size().
    std::atomic<int> width_{0}, height_{0};

    // Guards what the loop hands the terminal thread: the next frame, a
    // resize to follow, the close request.
    std::mutex mu_;
    Shared shared_;
    bool closing_ = false; // once set, stays

    // The thread's own.
    int colors_ = 0;
    bool defaultColors_ = false;
    std::map<std::pair<short, short>, short> pairs_;
};

} // namespace

TerminalPtr newNcursesTerminal(const Executor& ex) {
    return std::make_shared<ncursesTerminal>(ex);
}

} // namespace tavro::console
