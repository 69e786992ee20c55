// Errors as values: Error carries the message text and, for multiplexer
// errors, a numeric code. Fixed error values ("sentinels") are compared by
// identity: two errors are the same sentinel when they point to the same
// ErrorKind, whatever their text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavro {

// A fixed error value. Define each one once, as a namespace-scope constant,
// and compare with Error::is.
struct ErrorKind {
    std::string_view msg;
    int code = 0;
};

class Error {
public:
    Error() = default;
    explicit Error(std::string msg, int code = 0) : msg_(std::move(msg)), code_(code) {}
    // A sentinel error. The message is copied so that the error outlives
    // nothing it refers to.
    Error(const ErrorKind& kind) : msg_(kind.msg), code_(kind.code), kind_(&kind) {} // NOLINT(implicit)

    const std::string& message() const { return msg_; }
    int code() const { return code_; }
    const ErrorKind* kind() const { return kind_; }
    bool is(const ErrorKind& k) const { return kind_ == &k; }

    // "prefix: message", keeping code and identity (for wrapping with context
    // where callers still need to recognise the cause).
    Error wrap(std::string_view prefix) const {
        Error e = *this;
        e.msg_ = std::string(prefix) + ": " + msg_;
        return e;
    }

    friend bool operator==(const Error& a, const ErrorKind& k) { return a.is(k); }

private:
    std::string msg_;
    int code_ = 0;
    const ErrorKind* kind_ = nullptr;
};

template <class T = void> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg, int code = 0) {
    return std::unexpected<Error>(Error(std::move(msg), code));
}
inline std::unexpected<Error> fail(const ErrorKind& kind) {
    return std::unexpected<Error>(Error(kind));
}
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

// Common sentinels of byte streams.
inline constexpr ErrorKind ErrEOF{"EOF"};
inline constexpr ErrorKind ErrTimeout{"i/o timeout"};
inline constexpr ErrorKind ErrClosed{"use of closed network connection"};

} // namespace tavro
