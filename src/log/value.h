// Value: one item of a log record's context, as a small tagged view.
//
// Logging calls build Values from their arguments without copying or
// formatting anything: a text is a view, a value with a text form of its own
// is a pointer plus the function that renders it. Rendering happens only when
// a handler formats the record, so a record dropped by a level filter costs no
// formatting. A Value built from call arguments is valid for the duration of
// the call; contexts that outlive a call (a logger's own context, Ctx) keep
// owned copies through a ValueStore.
#pragma once

#include "lib/base/error.h"

#include <boost/describe/enum_to_string.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <fmt/core.h>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tavro::log {

// How a value of a type without a built-in kind becomes text. Made once per
// type; the text function runs only when a record is formatted.
struct ValueType {
    void (*text)(const void* obj, std::string& out);
    // A heap copy of the object for contexts that outlive the call, or null
    // for types that cannot be copied (their text is then taken at once).
    std::shared_ptr<const void> (*clone)(const void* obj);
};

class Value;

namespace detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

template <class T> struct IsSmartPtr : std::false_type {};
template <class T> struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D> struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <class T> struct IsDuration : std::false_type {};
template <class R, class P> struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T> struct IsSysTime : std::false_type {};
template <class D>
struct IsSysTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class T>
concept HasString = requires(const T& v) {
    std::string_view(v.String());
};
template <class T>
concept HasStr = requires(const T& v) {
    std::string_view(v.str());
};
template <class T>
concept HasLowerString = requires(const T& v) {
    std::string_view(v.string());
};
template <class T>
concept HasMessage = requires(const T& v) {
    std::string_view(v.message());
};
template <class T>
concept HasToString = requires(const T& v) {
    std::string_view(v.to_string());
};
template <class T>
concept Described = boost::describe::has_describe_members<T>::value;
template <class T>
concept DescribedEnum = boost::describe::has_describe_enumerators<T>::value;
template <class T>
concept PairLike = requires(const T& p) {
    p.first;
    p.second;
};
template <class T>
concept ListLike = std::ranges::input_range<const T> && !std::convertible_to<const T&, std::string_view>;

// Types rendered through a ValueType, in the order the renderer tries them.
template <class T>
concept CustomText = HasString<T> || HasStr<T> || HasLowerString<T> || HasMessage<T> || HasToString<T> ||
    Described<T> || DescribedEnum<T> || ListLike<T> || fmt::is_formattable<T>::value;

template <class T> inline constexpr bool alwaysFalse = false;

void appendDetail(const Value& v, std::string& out);
void appendDetailIntEnum(long long v, std::string& out);

template <class T> void customText(const void* p, std::string& out);

template <class T> std::shared_ptr<const void> customClone(const void* p) {
    if constexpr (std::is_copy_constructible_v<T>) {
        return std::make_shared<const T>(*static_cast<const T*>(p));
    } else {
        return nullptr;
    }
}

template <class T> inline constexpr ValueType customType{&customText<T>, &customClone<T>};

} // namespace detail

class Value {
public:
    enum class Kind : std::uint8_t {
        Nil,    // no value: nullptr, std::nullopt
        NilRef, // a null pointer to a value
        Bool,
        Int,
        Uint,
        Float32,
        Float64,
        String,
        Time,     // wall-clock time, nanoseconds since the Unix epoch
        Duration, // nanoseconds
        Error,
        Custom,
    };

    Value() = default;

    // Implicit on purpose: logging calls and Ctx build Values from plain
    // arguments. A type that cannot be logged fails to compile here.
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Value>)
        Value(const T& v) { // NOLINT(google-explicit-constructor)
        set(v);
    }

    Kind kind() const { return kind_; }
    bool boolean() const { return u_.b; }
    std::int64_t integer() const { return u_.i; }   // Int, Time, Duration
    std::uint64_t uinteger() const { return u_.u; } // Uint
    float float32() const { return u_.f; }
    double float64() const { return u_.d; }
    std::string_view str() const { return {u_.s.p, u_.s.n}; }
    const tavro::Error& error() const { return *static_cast<const tavro::Error*>(u_.obj); }
    bool isString() const { return kind_ == Kind::String; }

    // The text of a Custom value, produced now.
    void appendCustomText(std::string& out) const { type_->text(u_.obj, out); }

    // The detailed text ("%+v"): texts raw, nil as "<nil>", floats in
    // shortest form, lists as "[a b]", records as "{Name:value}".
    void appendDetail(std::string& out) const { detail::appendDetail(*this, out); }

    static Value Str(std::string_view s) {
        Value v;
        v.setStr(s.data(), s.size());
        return v;
    }
    static Value Custom(const void* obj, const ValueType* type) {
        Value v;
        v.kind_ = Kind::Custom;
        v.u_.obj = obj;
        v.type_ = type;
        return v;
    }

private:
    friend class ValueStore;

    void setStr(const char* p, std::size_t n) {
        kind_ = Kind::String;
        u_.s = {p, n};
    }

    template <class T> void set(const T& v) {
        using U = std::remove_cv_t<T>;
        if constexpr (std::is_same_v<U, bool>) {
            kind_ = Kind::Bool;
            u_.b = v;
        } else if constexpr (std::is_same_v<U, char>) {
            setStr(&v, 1);
        } else if constexpr (std::is_enum_v<U>) {
            if constexpr (detail::DescribedEnum<U>) {
                *this = Custom(&v, &detail::customType<U>);
            } else {
                set(static_cast<std::underlying_type_t<U>>(v));
            }
        } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
            kind_ = Kind::Int;
            u_.i = v;
        } else if constexpr (std::is_integral_v<U>) {
            kind_ = Kind::Uint;
            u_.u = v;
        } else if constexpr (std::is_same_v<U, float>) {
            kind_ = Kind::Float32;
            u_.f = v;
        } else if constexpr (std::is_floating_point_v<U>) {
            kind_ = Kind::Float64;
            u_.d = static_cast<double>(v);
        } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t> ||
                             std::is_same_v<U, std::monostate>) {
            kind_ = Kind::Nil;
        } else if constexpr (std::is_array_v<U> &&
                             std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
            setStr(v, strnlen(v, std::extent_v<U>));
        } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
            if (v == nullptr) {
                kind_ = Kind::NilRef;
            } else {
                setStr(v, std::strlen(v));
            }
        } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
            std::string_view s = v;
            setStr(s.data(), s.size());
        } else if constexpr (detail::IsSysTime<U>::value) {
            kind_ = Kind::Time;
            u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count();
        } else if constexpr (detail::IsDuration<U>::value) {
            kind_ = Kind::Duration;
            u_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
        } else if constexpr (std::is_base_of_v<tavro::Error, U>) {
            kind_ = Kind::Error;
            u_.obj = static_cast<const tavro::Error*>(&v);
        } else if constexpr (detail::IsOptional<U>::value) {
            if (v) {
                set(*v);
            } else {
                kind_ = Kind::Nil;
            }
        } else if constexpr (std::is_pointer_v<U> || detail::IsSmartPtr<U>::value) {
            static_assert(!std::is_void_v<std::remove_cvref_t<decltype(*v)>>,
                          "a void pointer cannot be logged");
            if (v == nullptr) {
                kind_ = Kind::NilRef;
            } else {
                set(*v);
            }
        } else if constexpr (detail::CustomText<U>) {
            *this = Custom(&v, &detail::customType<U>);
        } else {
            static_assert(detail::alwaysFalse<U>,
                          "this type cannot be logged: give it a String() member or a fmt formatter");
        }
    }

    union {
        bool b;
        std::int64_t i;
        std::uint64_t u;
        float f;
        double d;
        struct {
            const char* p;
            std::size_t n;
        } s;
        const void* obj;
    } u_{};
    const ValueType* type_ = nullptr;
    Kind kind_ = Kind::Nil;
};

// Owned copies of values, for contexts that outlive a logging call. Copies of
// a store share the (immutable) storage.
class ValueStore {
public:
    // A Value equal to v whose storage this store keeps alive.
    Value own(const Value& v);

private:
    std::vector<std::shared_ptr<const void>> keep_;
};

// A context given as one map from key to value; a logging call or New given a
// single Ctx expands it into pairs. Setting a key again replaces its value.
class Ctx {
public:
    Ctx() = default;
    Ctx(std::initializer_list<std::pair<std::string_view, Value>> pairs) {
        for (const auto& [k, v] : pairs)
            Set(k, v);
    }
    Ctx& Set(std::string_view key, const Value& v);
    std::span<const Value> pairs() const { return vals_; }

private:
    std::vector<Value> vals_;
    ValueStore store_;
};

// The text of a duration in its largest units: "1h2m3.5s", "1.5ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);
void appendDurationText(std::int64_t ns, std::string& out);

namespace detail {

template <class S> void appendTextOf(const S& s, std::string& out) {
    out.append(std::string_view(s));
}

template <class T> void customText(const void* p, std::string& out) {
    const T& v = *static_cast<const T*>(p);
    if constexpr (HasString<T>) {
        appendTextOf(v.String(), out);
    } else if constexpr (HasStr<T>) {
        appendTextOf(v.str(), out);
    } else if constexpr (HasLowerString<T>) {
        appendTextOf(v.string(), out);
    } else if constexpr (HasMessage<T>) {
        appendTextOf(v.message(), out);
    } else if constexpr (HasToString<T>) {
        appendTextOf(v.to_string(), out);
    } else if constexpr (DescribedEnum<T>) {
        if (const char* name = boost::describe::enum_to_string(v, nullptr)) {
            out += name;
        } else {
            appendDetailIntEnum(static_cast<long long>(v), out);
        }
    } else if constexpr (Described<T>) {
        out += '{';
        bool first = true;
        using Members = boost::describe::describe_members<T, boost::describe::mod_public |
                                                                 boost::describe::mod_inherited>;
        boost::mp11::mp_for_each<Members>([&](auto m) {
            if (!first) out += ' ';
            first = false;
            out += m.name;
            out += ':';
            Value(v.*m.pointer).appendDetail(out);
        });
        out += '}';
    } else if constexpr (ListLike<T>) {
        using Elem = std::ranges::range_value_t<const T>;
        constexpr bool isMap = PairLike<Elem>;
        out += isMap ? "map[" : "[";
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ' ';
            first = false;
            if constexpr (isMap) {
                Value(e.first).appendDetail(out);
                out += ':';
                Value(e.second).appendDetail(out);
            } else {
                Value(e).appendDetail(out);
            }
        }
        out += ']';
    } else {
        fmt::format_to(std::back_inserter(out), "{}", v);
    }
}

} // namespace detail

} // namespace tavro::log
