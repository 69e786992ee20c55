#include "log/util.h"

#include "lib/base/hex.h"

#include <cstdint>
#include <ctime>
#include <mutex>
#include <random>
#include <sys/ioctl.h>
#include <termios.h>

namespace tavro::log {

bool IsTty(int fd) {
    struct termios t;
    return ::ioctl(fd, TCGETS, &t) == 0;
}

namespace {

// One generator for the program, seeded with the start time in seconds.
struct IdSource {
    std::mutex mu;
    std::mt19937 gen{static_cast<std::uint32_t>(std::time(nullptr))};
};

IdSource& idSource() {
    static IdSource* s = new IdSource; // never destroyed: ids may be drawn at exit
    return *s;
}

} // namespace

std::string RandId(int n) {
    std::string out;
    if (n <= 0) return out;
    out.reserve(static_cast<std::size_t>(n) * 2);
    IdSource& src = idSource();
    std::lock_guard lock(src.mu);
    std::uint32_t draw = 0;
    for (int i = 0; i < n; i++) {
        // Four bytes per 32-bit draw, least significant first.
        if (i % 4 == 0) draw = static_cast<std::uint32_t>(src.gen());
        auto b = static_cast<unsigned>((draw >> (8 * (i % 4))) & 0xFF);
        appendHexByte(out, static_cast<unsigned char>(b));
    }
    return out;
}

} // namespace tavro::log
