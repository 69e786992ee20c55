/*
 * Orders two version strings by turning each into a list of numbers and a list of pre-release
 * identifiers, then comparing the lists from the left. Malformed text ends in an error before
 * anything is compared. The identifiers are views into the caller's text, which must outlive the
 * parsed form.
 */
#include "tavro/update/version.h"

#include <charconv>
#include <fmt/format.h>
#include <vector>

namespace tavro::update {

namespace {

struct Version {
    std::vector<unsigned long long> nums;
    std::vector<std::string_view> pre; // dot-separated pre-release identifiers
};

// Empty pieces are kept: "2..3" gives "2", "" and "3", and empty text gives one empty piece. parse
// relies on this to reject stray dots.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        auto i = s.find(sep);
        out.push_back(s.substr(0, i));
        if (i == s.npos) return out;
        s.remove_prefix(i + 1);
    }
}

// The end check makes the whole text count, so "1e3" fails after its first digit; a value too
// large for the type fails too.
bool number(std::string_view s, unsigned long long& v) {
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

Result<Version> parse(std::string_view text) {
    auto bad = [&] { return fail(fmt::format("invalid version \"{}\"", text)); };
    std::string_view s = text;
    if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    Version v;
    // Only the first dash divides, so "1.0-rc-2" has the single identifier "rc-2".
    auto dash = s.find('-');
    if (dash != s.npos) {
        v.pre = split(s.substr(dash + 1), '.');
        for (auto id : v.pre)
            if (id.empty()) return bad();
        s = s.substr(0, dash);
    }
    for (auto part : split(s, '.')) {
        unsigned long long n;
        if (!number(part, n)) return bad();
        v.nums.push_back(n);
    }
    return v;
}

int cmp(auto a, auto b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Pre-release identifiers: numbers compare numerically and sort before words;
// a longer list wins when all shared identifiers are equal.
int comparePre(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        unsigned long long x, y;
        bool nx = number(a[i], x), ny = number(b[i], y);
        // x and y are set only when their text parsed, so they are read only when both did.
        int c = nx && ny ? cmp(x, y) : (nx != ny ? (nx ? -1 : 1) : a[i].compare(b[i]));
        if (c != 0) return c < 0 ? -1 : 1;
    }
    return cmp(a.size(), b.size());
}

} // namespace

Result<int> compareVersions(std::string_view a, std::string_view b) {
    auto va = parse(a);
    if (!va) return fail(va.error());
    auto vb = parse(b);
    if (!vb) return fail(vb.error());
    std::size_t n = std::max(va->nums.size(), vb->nums.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto x = i < va->nums.size() ? va->nums[i] : 0;
        auto y = i < vb->nums.size() ? vb->nums[i] : 0;
        if (x != y) return cmp(x, y);
    }
    // A pre-release comes before its release.
    if (va->pre.empty() != vb->pre.empty()) return va->pre.empty() ? 1 : -1;
    // Two plain releases reach this with empty lists and compare equal.
    return comparePre(va->pre, vb->pre);
}

} // namespace tavro::update
