// One HTTP/1.1 server for any Conn: reads requests with bounded heads and
// bodies, hands each to a handler, writes the answers, keeps the connection
// alive while the client does, and hands it over when a handler takes it.
#pragma once

#include "api/http.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

namespace tavro::api {

struct ServerOptions {
    std::uint32_t headerLimit = 16 * 1024;
    std::uint64_t bodyLimit = 1024 * 1024;
    // The answer to a request that cannot be read: 400, 413 or 431 with a
    // reason. The connection is closed after it.
    std::function<Response(http::status, std::string reason)> badRequest;
};

// Serves the connection until the client closes it, an error, a response
// that closes it, or a takeover. Closes it at the end unless taken over.
Task<void> Serve(ConnPtr conn, Handler h, ServerOptions opts);

// A listener's connections served in tasks of their own. Close ends the
// accept loop and closes the connections still open, without waiting for
// the requests in progress.
class Server : public std::enable_shared_from_this<Server> {
    struct Private {};

public:
    Server(Private, asio::ip::tcp::acceptor acc, Handler h, ServerOptions opts)
        : acc_(std::make_shared<asio::ip::tcp::acceptor>(std::move(acc))), handler_(std::move(h)),
          opts_(std::move(opts)) {}
    static std::shared_ptr<Server> make(asio::ip::tcp::acceptor acc, Handler h, ServerOptions opts = {});

    // Accepts until Close.
    Task<void> Run();
    void Close();
    Addr addr() const;

private:
    static Task<void> serveOne(std::shared_ptr<Server> self, ConnPtr conn);

    std::shared_ptr<asio::ip::tcp::acceptor> acc_;
    Handler handler_;
    ServerOptions opts_;
    std::set<ConnPtr> open_;
};

} // namespace tavro::api
