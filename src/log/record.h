// Levels and the record a logging call hands to its handler.
#pragma once

#include "lib/base/error.h"
#include "log/value.h"

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

namespace tavro::log {

// Levels from most to least severe; a filter at level L passes records whose
// number is at most L.
enum class Lvl : int { Crit = 0, Error = 1, Warn = 2, Info = 3, Debug = 4 };

inline constexpr Lvl LvlCrit = Lvl::Crit;
inline constexpr Lvl LvlError = Lvl::Error;
inline constexpr Lvl LvlWarn = Lvl::Warn;
inline constexpr Lvl LvlInfo = Lvl::Info;
inline constexpr Lvl LvlDebug = Lvl::Debug;

// "crit", "eror", "warn", "info", "dbug". A level outside the five is a bug:
// the program stops with "bad level".
std::string_view LvlName(Lvl l);
// "CRIT", "EROR", "WARN", "INFO", "DBUG" (same rule).
std::string_view LvlUpperName(Lvl l);
// Accepts the five names and "error" and "debug"; otherwise the error
// "Unknown level: <text>".
Result<Lvl> LvlFromString(std::string_view s);

struct RecordKeyNames {
    std::string_view Time = "t";
    std::string_view Lvl = "lvl";
    std::string_view Msg = "msg";
};

// The alternating keys and values of a record: the logger's own context
// followed by the call's. Both parts have even length, so no pair straddles
// them.
class Context {
public:
    Context() = default;
    Context(std::span<const Value> own, std::span<const Value> call) : own_(own), call_(call) {}

    std::size_t size() const { return own_.size() + call_.size(); }
    bool empty() const { return size() == 0; }
    const Value& operator[](std::size_t i) const {
        return i < own_.size() ? own_[i] : call_[i - own_.size()];
    }

    // f(key, value) for each pair in order.
    template <class F> void forEachPair(F&& f) const {
        for (std::size_t i = 0; i + 1 < own_.size(); i += 2)
            f(own_[i], own_[i + 1]);
        for (std::size_t i = 0; i + 1 < call_.size(); i += 2)
            f(call_[i], call_[i + 1]);
    }

private:
    std::span<const Value> own_;
    std::span<const Value> call_;
};

// What a handler receives. It refers to the logging call's arguments and is
// valid only while the handler's Log runs.
struct Record {
    std::chrono::system_clock::time_point time;
    Lvl lvl = Lvl::Info;
    std::string_view msg;
    Context ctx;
    RecordKeyNames keyNames;

    std::int64_t unixNanos() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    }
};

} // namespace tavro::log
