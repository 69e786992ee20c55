/*
 * Writes floating-point numbers as text through std::to_chars, which gives the shortest digits
 * that read back. appendJsonFloat picks plain or exponent form by magnitude and then shortens the
 * exponent.
 */
#include "lib/base/json_number.h"

#include <charconv>
#include <cmath>

namespace tavro {

namespace {

template <class F> void appendChars(F v, std::chars_format form, std::string& out) {
    // The longest fixed texts belong to the tiniest doubles, about 327 characters for -5e-324, so
    // 400 are enough.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, form);
    out.append(buf, r.ptr);
}

} // namespace

void appendShortestFloat(double v, bool is32, std::chars_format form, std::string& out) {
    if (is32) {
        appendChars(static_cast<float>(v), form, out);
    } else {
        appendChars(v, form, out);
    }
}

bool appendJsonFloat(double v, bool is32, std::string& out) {
    if (!std::isfinite(v)) return false;
    double a = std::fabs(v);
    bool expForm = false;
    // Zero is below 1e-6 but must stay plain.
    if (a != 0) {
        if (is32) {
            // Compared as float, because 1e-6f widened to double lies just below 1e-6 and would
            // get an exponent.
            auto f = static_cast<float>(a);
            expForm = f < 1e-6f || f >= 1e21f;
        } else {
            expForm = a < 1e-6 || a >= 1e21;
        }
    }
    if (!expForm) {
        appendShortestFloat(v, is32, std::chars_format::fixed, out);
        return true;
    }
    std::size_t start = out.size();
    appendShortestFloat(v, is32, std::chars_format::scientific, out);
    // The exponent has at least two digits ("e-07", "e+21"); one leading zero
    // is all it can carry.
    std::size_t n = out.size() - start;
    // "1e-07" becomes "1e-7"; "1e+21" has no zero there, and in "1e-100" the fourth character from
    // the end is not 'e'.
    if (n >= 4 && out[out.size() - 4] == 'e' && out[out.size() - 2] == '0') out.erase(out.size() - 2, 1);
    return true;
}

} // namespace tavro
