// Helpers for the logger's tests: fixed records in a fixed time zone.
#pragma once

#include "log/log.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavro::log::testing {

// Switches the process's local time zone (POSIX form, "CET-1" is UTC+1).
inline void setZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
}

// 2026-12-14 09:05:20.123456789 UTC, 10:05:20 in "CET-1".
inline std::chrono::system_clock::time_point fixedTime(long nanos = 123456789) {
    using namespace std::chrono;
    return sys_days{year{2026} / 12 / 14} + hours{9} + minutes{5} + seconds{20} + nanoseconds{nanos};
}

// Values that own their storage, so tables of cases can hold them.
struct Pairs {
    std::shared_ptr<ValueStore> store = std::make_shared<ValueStore>();
    std::vector<Value> v;
};

template <class... A> Pairs pairs(const A&... a) {
    Pairs p;
    (p.v.push_back(p.store->own(Value(a))), ...);
    return p;
}

inline Record record(Lvl lvl, std::string_view msg, const Pairs& ctx,
                     std::chrono::system_clock::time_point t = fixedTime()) {
    return Record{t, lvl, msg, Context({}, ctx.v), RecordKeyNames{}};
}

// A handler that keeps each record as one formatted line.
struct Capture {
    std::vector<std::string> lines;
    std::mutex mu;
    HandlerPtr handler(Format f = LogfmtFormat()) {
        return FuncHandler([this, f](const Record& r) -> Result<void> {
            std::lock_guard lock(mu);
            lines.push_back(f(r));
            return {};
        });
    }
};

} // namespace tavro::log::testing
