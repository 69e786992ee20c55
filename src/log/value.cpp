/*
 * Copies log values into storage that outlives a logging call and renders values as text. Ctx::Set
 * passes keys and values through ValueStore::own, so its pairs point at heap copies held by the
 * store. Rendering branches on the kind in appendDetail, and a Custom value's elements or members
 * come back through it one by one.
 */
#include "log/value.h"

#include "log/text.h"

namespace tavro::log {

// Numbers, times and nil sit inside the Value itself, so a plain copy owns them. The other kinds
// point at memory, so the result points into a heap object held by keep_. Growing keep_ moves the
// shared pointers, not the objects, so earlier results stay valid.
Value ValueStore::own(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::String: {
        auto s = std::make_shared<const std::string>(v.str());
        Value o = Value::Str(*s);
        keep_.push_back(std::move(s));
        return o;
    }
    case Value::Kind::Error: {
        auto e = std::make_shared<const tavro::Error>(v.error());
        Value o(*e);
        keep_.push_back(std::move(e));
        return o;
    }
    case Value::Kind::Custom: {
        if (auto copy = v.type_->clone(v.u_.obj)) {
            Value o = Value::Custom(copy.get(), v.type_);
            keep_.push_back(std::move(copy));
            return o;
        }
        // A type that cannot be copied keeps the text it has now.
        auto s = std::make_shared<std::string>();
        v.appendCustomText(*s);
        Value o = Value::Str(*s);
        keep_.push_back(std::move(s));
        return o;
    }
    default:
        return v;
    }
}

// vals_ alternates key and value, hence the step of two. The key is copied only when it is new. A
// replaced value's storage stays in the store until the store goes.
Ctx& Ctx::Set(std::string_view key, const Value& v) {
    Value owned = store_.own(v);
    for (std::size_t i = 0; i < vals_.size(); i += 2) {
        if (vals_[i].str() == key) {
            vals_[i + 1] = owned;
            return *this;
        }
    }
    vals_.push_back(store_.own(Value::Str(key)));
    vals_.push_back(owned);
    return *this;
}

namespace {

// Writes the fraction v / 10^prec into the tail of buf (ending at w), without
// trailing zeros and without the point when the fraction is zero.
std::size_t durFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
    // Digits come out lowest first, and print turns on at the first nonzero one, which drops
    // trailing zeros. Dividing v in place leaves the whole part for the caller: 1500000 with prec
    // 6 writes ".5" and leaves 1.
    bool print = false;
    for (int i = 0; i < prec; i++) {
        auto digit = static_cast<char>(v % 10);
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return w;
}

std::size_t durInt(char* buf, std::size_t w, std::uint64_t v) {
    if (v == 0) {
        buf[--w] = '0';
        return w;
    }
    while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w;
}

} // namespace

void appendDurationText(std::int64_t ns, std::string& out) {
    char buf[32];
    std::size_t w = sizeof buf;
    bool neg = ns < 0;
    // Negating as unsigned also works for the lowest int64 value, whose magnitude has no signed
    // form.
    std::uint64_t u = neg ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
    if (u < 1'000'000'000) {
        // Below one second the unit shrinks: "1.5ms", "2µs", "7ns".
        int prec = 0;
        buf[--w] = 's';
        if (u == 0) {
            out += "0s";
            return;
        } else if (u < 1'000) {
            buf[--w] = 'n';
        } else if (u < 1'000'000) {
            prec = 3;
            // The buffer fills from its end, so the two UTF-8 bytes of "µ" go in last byte first.
            buf[--w] = '\xB5';
            buf[--w] = '\xC2';
        } else {
            prec = 6;
            buf[--w] = 'm';
        }
        w = durFrac(buf, w, u, prec);
        w = durInt(buf, w, u);
    } else {
        buf[--w] = 's';
        w = durFrac(buf, w, u, 9);
        // For 3723500000000 ns, durFrac writes ".5" and leaves 3723 seconds; then 3, 2 and 1 are
        // written as seconds, minutes and hours, giving "1h2m3.5s". Hours are not split into days.
        w = durInt(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = durInt(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                w = durInt(buf, w, u);
            }
        }
    }
    if (neg) buf[--w] = '-';
    out.append(buf + w, sizeof buf - w);
}

std::string DurationText(std::chrono::nanoseconds d) {
    std::string s;
    appendDurationText(d.count(), s);
    return s;
}

namespace detail {

void appendDetailIntEnum(long long v, std::string& out) {
    text::appendInt(v, out);
}

void appendDetail(const Value& v, std::string& out) {
    using K = Value::Kind;
    switch (v.kind()) {
    case K::Nil:
    case K::NilRef:
        out += "<nil>";
        break;
    case K::Bool:
        out += v.boolean() ? "true" : "false";
        break;
    case K::Int:
        text::appendInt(v.integer(), out);
        break;
    case K::Uint:
        text::appendUint(v.uinteger(), out);
        break;
    case K::Float32:
        text::appendShortest(v.float32(), true, out);
        break;
    case K::Float64:
        text::appendShortest(v.float64(), false, out);
        break;
    case K::String:
        out += v.str();
        break;
    case K::Time:
        text::appendLocalTime(v.integer(), out);
        break;
    case K::Duration:
        appendDurationText(v.integer(), out);
        break;
    case K::Error:
        out += v.error().message();
        break;
    case K::Custom:
        v.appendCustomText(out);
        break;
    }
}

} // namespace detail

} // namespace tavro::log
