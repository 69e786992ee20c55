// The connection handed to tunnel users: a byte stream that also logs with
// its own context, so anything about one public connection can be traced by
// the id every record of it carries.
#pragma once

#include "lib/base/conn.h"
#include "lib/base/forwarding_conn.h"
#include "log/log.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavro::netutil {

// The logger every logger of this library descends from. It has no context of
// its own, so redirecting the process's root logger redirects it too.
const log::Logger& Root();

class Conn : public tavro::Conn {
public:
    // The logger holding this connection's context.
    virtual const log::Logger& Logger() const = 0;
    // "conn:" and the connection's id.
    virtual std::string String() const = 0;

    template <class... A> void Debug(std::string_view msg, const A&... ctx) const {
        Logger().Debug(msg, ctx...);
    }
    template <class... A> void Info(std::string_view msg, const A&... ctx) const {
        Logger().Info(msg, ctx...);
    }
    template <class... A> void Warn(std::string_view msg, const A&... ctx) const {
        Logger().Warn(msg, ctx...);
    }
    template <class... A> void Error(std::string_view msg, const A&... ctx) const {
        Logger().Error(msg, ctx...);
    }
    template <class... A> void Crit(std::string_view msg, const A&... ctx) const {
        Logger().Crit(msg, ctx...);
    }
};
using ConnPtr = std::shared_ptr<netutil::Conn>;

// The logged connection: everything goes straight to the wrapped connection;
// closing also leaves a record.
class logged final : public ForwardingConn<netutil::Conn> {
public:
    logged(tavro::ConnPtr c, log::Logger l, std::string id)
        : ForwardingConn(std::move(c)), log_(std::move(l)), id_(std::move(id)) {}

    // Always succeeds; a failure to close the wrapped connection is not
    // reported, a success is logged.
    Result<void> Close() override;

    const log::Logger& Logger() const override { return log_; }
    std::string String() const override { return "conn:" + id_; }

    const std::string& Id() const { return id_; }
    const tavro::ConnPtr& Unwrap() const { return lower_; }

private:
    log::Logger log_;
    std::string id_;
};

// Wraps c in a logged connection whose logger is Root() with "id" = a new
// random id (12 hex digits), then ctx (alternating keys and values).
template <class... A> netutil::ConnPtr NewConn(tavro::ConnPtr c, const A&... ctx) {
    std::string id = log::RandId(6);
    log::Logger l = Root().New("id", id, ctx...);
    return std::make_shared<logged>(std::move(c), std::move(l), std::move(id));
}

} // namespace tavro::netutil
