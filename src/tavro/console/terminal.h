// What the display needs of a terminal: take over the screen, show a grid of
// cells, report keys, resizes and errors, and give the screen back. The
// ncurses adaptor is the real one; tests use their own.
#pragma once

#include "lib/base/asio.h"
#include "lib/base/error.h"
#include "tavro/console/screen.h"

#include <functional>
#include <memory>
#include <string>

namespace tavro::console {

struct TermEvent {
    enum class Kind { key, resize, error };
    Kind kind = Kind::key;
    int key = 0;       // the byte read, for keys
    std::string error; // for errors
};

inline constexpr int keyCtrlC = 0x03;
inline constexpr int keyCtrlU = 0x15;

struct TermSize {
    int width = 0;
    int height = 0;
};

class Terminal {
public:
    // Called on the loop, one event at a time, in the order they happened.
    using EventFn = std::function<void(TermEvent)>;

    virtual ~Terminal() = default;
    // Takes over the screen (full screen, raw keyboard, colours) and starts
    // reporting events; the loop goes on meanwhile.
    virtual Task<Result<void>> Open(EventFn onEvent) = 0;
    // The screen's size now.
    virtual TermSize Size() const = 0;
    // Shows frame. Never waits: a frame not yet on the screen is replaced by
    // a newer one.
    virtual void Draw(Grid frame) = 0;
    // Gives the screen back as it was and stops reporting events; returns
    // when that is done. Safe to call more than once.
    virtual Task<void> Close() = 0;
};

using TerminalPtr = std::shared_ptr<Terminal>;
using TerminalFactory = std::function<TerminalPtr(const Executor&)>;

// The terminal of the controlling tty, driven by ncurses on a thread of its
// own.
TerminalPtr newNcursesTerminal(const Executor& ex);

} // namespace tavro::console
