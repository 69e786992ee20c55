// Loggers: a context of their own and a replaceable handler.
//
//   auto log = tavro::log::New("obj", "controller");
//   log.Info("component stopped", "name", name, "err", err, "dur", elapsed);
//
// Keys and values alternate; values may be texts, integers, floats, bools,
// times, durations, tavro::Error, optionals and pointers (empty or null reads
// "nil"), and any type with a String(), str(), string(), message() (error
// codes) or to_string() member, a fmt formatter, Boost.Describe members or
// elements. An odd number of items gets
// a nil value and a JOTTER_ERROR pair; a single Ctx is expanded into pairs.
//
// A child logger (New) writes through its parent's handler slot, so replacing
// the root's handler redirects every logger made from it. Replacement is
// atomic and cheap to read: emitting a record takes one atomic load per level
// of nesting and no lock. Handlers installed into a logger stay alive as long
// as that logger does (a replaced file handler is not closed).
#pragma once

#include "log/format.h"
#include "log/handler.h"
#include "log/record.h"
#include "log/value.h"

#include <array>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

namespace tavro::log {

namespace detail {

inline constexpr std::string_view oddArgsMsg = "Normalized odd number of arguments by adding nil";

template <class... A>
inline constexpr bool isSingleCtx = sizeof...(A) == 1 && (std::is_same_v<A, Ctx> && ...);

// The call's items as Values, completed to whole pairs.
template <class... A> auto pairsOf(const A&... a) {
    constexpr std::size_t n = sizeof...(A);
    if constexpr (n % 2 == 0) {
        return std::array<Value, n>{Value(a)...};
    } else {
        return std::array<Value, n + 3>{Value(a)..., Value(), Value::Str(errorKey), Value::Str(oddArgsMsg)};
    }
}

} // namespace detail

class Logger {
public:
    // A child of the root logger without context of its own.
    Logger();

    template <class... A> Logger New(const A&... ctx) const {
        if constexpr (detail::isSingleCtx<A...>) {
            return newChild((ctx.pairs(), ...));
        } else {
            auto pairs = detail::pairsOf(ctx...);
            return newChild(pairs);
        }
    }

    template <class... A> void Log(Lvl lvl, std::string_view msg, const A&... ctx) const {
        if constexpr (detail::isSingleCtx<A...>) {
            emit(lvl, msg, (ctx.pairs(), ...));
        } else {
            auto pairs = detail::pairsOf(ctx...);
            emit(lvl, msg, pairs);
        }
    }
    template <class... A> void Debug(std::string_view msg, const A&... ctx) const {
        Log(Lvl::Debug, msg, ctx...);
    }
    template <class... A> void Info(std::string_view msg, const A&... ctx) const {
        Log(Lvl::Info, msg, ctx...);
    }
    template <class... A> void Warn(std::string_view msg, const A&... ctx) const {
        Log(Lvl::Warn, msg, ctx...);
    }
    template <class... A> void Error(std::string_view msg, const A&... ctx) const {
        Log(Lvl::Error, msg, ctx...);
    }
    template <class... A> void Crit(std::string_view msg, const A&... ctx) const {
        Log(Lvl::Crit, msg, ctx...);
    }

    // The current handler. For a child that has not been given one, this is
    // the parent's slot, which follows the parent's replacements.
    HandlerPtr GetHandler() const;
    // Replaces the handler atomically for this logger and its children; a
    // record goes entirely to the old or entirely to the new handler. Null
    // discards.
    void SetHandler(HandlerPtr h) const;

    // Whether a record of this level would go anywhere now: lets a hot path
    // skip making the values of records nobody keeps.
    bool Enabled(Lvl lvl) const noexcept;

    // The logger's own context (the parent's followed by its own pairs).
    std::span<const Value> OwnContext() const;

private:
    struct Impl;
    explicit Logger(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    friend Logger& Root();

    Logger newChild(std::span<const Value> pairs) const;
    void emit(Lvl lvl, std::string_view msg, std::span<const Value> call) const noexcept;

    std::shared_ptr<const Impl> impl_;
};

// The logger every other one descends from: no context, and until replaced a
// handler writing to standard output (terminal format on a terminal, logfmt
// otherwise) with no level filter.
Logger& Root();

template <class... A> Logger New(const A&... ctx) {
    return Root().New(ctx...);
}
template <class... A> void Debug(std::string_view msg, const A&... ctx) {
    Root().Debug(msg, ctx...);
}
template <class... A> void Info(std::string_view msg, const A&... ctx) {
    Root().Info(msg, ctx...);
}
template <class... A> void Warn(std::string_view msg, const A&... ctx) {
    Root().Warn(msg, ctx...);
}
template <class... A> void Error(std::string_view msg, const A&... ctx) {
    Root().Error(msg, ctx...);
}
template <class... A> void Crit(std::string_view msg, const A&... ctx) {
    Root().Crit(msg, ctx...);
}

} // namespace tavro::log
