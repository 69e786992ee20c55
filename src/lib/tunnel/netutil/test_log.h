// Test helper: catches every record of the process's loggers as logfmt lines
// while it lives, and gives the previous handler back afterwards.
#pragma once

#include "log/log.h"
#include "log/log_testing.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::netutil::testing {

class LogCapture {
public:
    LogCapture() : old_(log::Root().GetHandler()) {
        log::Root().SetHandler(cap_.handler(log::LogfmtFormat()));
    }
    ~LogCapture() { log::Root().SetHandler(old_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() {
        std::lock_guard lock(cap_.mu);
        return cap_.lines;
    }
    // Lines containing every one of the given parts.
    std::vector<std::string> find(std::initializer_list<std::string_view> parts) {
        std::vector<std::string> out;
        for (auto& l : lines()) {
            bool all = std::all_of(parts.begin(), parts.end(),
                                   [&](std::string_view p) { return l.find(p) != std::string::npos; });
            if (all) out.push_back(l);
        }
        return out;
    }
    std::string all() {
        std::string s;
        for (auto& l : lines())
            s += l;
        return s;
    }

private:
    log::HandlerPtr old_;
    log::testing::Capture cap_;
};

} // namespace tavro::netutil::testing
