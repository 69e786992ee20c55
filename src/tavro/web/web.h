// "web": the agent's local web interface. Serves the JSON API (and the
// inspector) on web_addr; when the default address is taken it tries the
// next nine ports. Requests whose Host names another site are refused.
#pragma once

#include "api/router.h"
#include "api/server.h"
#include "lib/base/async.h"
#include "lib/base/component.h"
#include "log/logger.h"
#include "tavro/web/deps.h"
#include "tavro/web/publisher.h"

#include <memory>
#include <optional>
#include <string>

namespace tavro::web {

class web final : public Component {
public:
    web(const Executor& ex, webDeps deps);

    std::string Name() const override { return "web"; }
    Task<Result<void>> Run() override;
    void Stop() override { trySend(stop_); }

    // The address Run listens on, "" before it has bound.
    const std::string& boundAddr() const { return bound_; }
    // The router and the handler served, Host check included.
    const std::shared_ptr<api::Router>& router() const { return router_; }
    api::Handler handler() const;

private:
    Result<asio::ip::tcp::acceptor> listen(const Executor& ex);

    webDeps deps_;
    log::Logger log_;
    std::shared_ptr<publisher> publisher_;
    std::optional<Error> setupErr_; // the inspector's page template failed
    std::shared_ptr<api::Router> router_;
    std::string bound_;
    Signal stop_;
};

std::shared_ptr<web> newWeb(const Executor& ex, webDeps deps);

// The answers of the server itself (a Host refused, a request that cannot be
// read) as API error documents.
api::Response serverError(int status, std::string msg, boost::json::object details = {});

} // namespace tavro::web
