// Formats turn a record into one complete output line, newline included.
#pragma once

#include "log/record.h"

#include <functional>
#include <string>
#include <utility>

namespace tavro::log {

class Format {
public:
    // Appends the record's line to out.
    using Fn = std::function<void(const Record&, std::string& out)>;

    explicit Format(Fn fn) : fn_(std::move(fn)) {}

    void AppendTo(const Record& r, std::string& out) const { fn_(r, out); }
    std::string operator()(const Record& r) const {
        std::string s;
        fn_(r, s);
        return s;
    }

private:
    Fn fn_;
};

inline Format FormatFunc(Format::Fn fn) {
    return Format(std::move(fn));
}

// Coloured level, "[12-14|10:05:20] ", the message, padding to 40 bytes when a
// context follows, then key=value pairs with coloured keys.
Format TerminalFormat();
// t=... lvl=... msg=... followed by the context pairs.
Format LogfmtFormat();
// One JSON object per line, members in byte order of their keys.
Format JsonFormat();

// The key that reports problems with a record's context.
inline constexpr std::string_view errorKey = "JOTTER_ERROR";

} // namespace tavro::log
