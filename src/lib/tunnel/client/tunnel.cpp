/*
 * Passes proxied connections from deliver to callers of Accept through a channel, and releases the
 * binding when the tunnel closes. Deliveries hold shut_.mu shared for the whole handover while
 * Close takes it exclusively, so the shutting flag cannot change halfway through one.
 */
#include "lib/tunnel/client/tunnel.h"

#include "lib/base/tcp_conn.h"
#include "lib/tunnel/client/core.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <fmt/format.h>

namespace tavro::client {

std::string RemoteBindConfig::String() const {
    auto u = boost::urls::parse_uri_reference(URL);
    if (!u || !u->has_authority()) return URL;
    return std::string(u->encoded_host_and_port());
}

tavro::Addr proxyClientAddr(std::string_view clientAddr) {
    auto hp = splitHostPort(clientAddr);
    // A missing port means the text is not host and port at all.
    bool hasPort = hp && (!hp->port.empty() || clientAddr.ends_with(':'));
    if (!hasPort) return {"tcp", "0.0.0.0:0"};
    std::string host;
    error_code ec;
    auto ip = asio::ip::make_address(hp->host, ec);
    // IPv6 needs brackets to keep its colons apart from the port's, as in "[2001:db8::1]:80".
    if (!ec) host = ip.is_v6() ? fmt::format("[{}]", ip.to_string()) : ip.to_string();
    unsigned port = 0;
    const char* end = hp->port.data() + hp->port.size();
    auto [ptr, perr] = std::from_chars(hp->port.data(), end, port);
    // The whole text must be a number in range: "80x", "70000" and an empty port all give 0.
    if (perr != std::errc() || ptr != end || port > 65535) port = 0;
    return {"tcp", host + ":" + std::to_string(port)};
}

tunnel::tunnel(Executor ex, std::shared_ptr<sessionCore> sess, proto::BindResp resp,
               std::shared_ptr<proto::BindExtra> extra)
    : sess_(std::move(sess)), bindResp_(std::move(resp)), bindExtra_(std::move(extra)), accept_(ex, 0) {}

client::RemoteBindConfig tunnel::RemoteBindConfig() const {
    return {bindResp_.URL, bindResp_.Proto, bindResp_.Opts, bindResp_.Extra};
}

Task<Result<netutil::ConnPtr>> tunnel::Accept() {
    auto c = co_await recv(accept_);
    if (!c) co_return fail("Tunnel closed");
    co_return std::move(*c);
}

Task<void> tunnel::deliver(netutil::ConnPtr c) {
    bool delivered = false;
    co_await shut_.mu.lockShared();
    {
        SharedAsyncLock guard(shut_.mu);
        if (!shut_.shutting) {
            // Sends a copy, because c is still needed for closing if the send fails.
            netutil::ConnPtr given = c;
            delivered = co_await send(accept_, std::move(given));
        }
    }
    // Nobody will ever read a connection that was not delivered: end it so
    // the public client is not left waiting.
    if (!delivered) (void)c->Close();
}

Task<Result<void>> tunnel::Close() {
    // Waits for deliveries in progress; later ones see the tunnel shutting.
    co_await shut_.mu.lock();
    {
        AsyncLock guard(shut_.mu);
        shut_.shutting = true;
    }
    // A later caller succeeds at once, even while the first is still waiting for the server.
    if (shut_.once) co_return Result<void>{};
    shut_.once = true;
    auto r = co_await unlisten();
    accept_.close();
    co_return r;
}

Task<Result<void>> tunnel::unlisten() {
    co_await sess_->mu.lock();
    {
        AsyncLock guard(sess_->mu);
        auto it = sess_->tunnels.find(bindResp_.ClientId);
        // Another tunnel may now be stored under this id, so the entry goes only if it is this
        // very object.
        if (it != sess_->tunnels.end() && it->second.get() == this) sess_->tunnels.erase(it);
    }

    RawSessionPtr raw = sess_->raw;
    std::string id = bindResp_.ClientId;
    auto resp = co_await raw->Unlisten(std::move(id));
    // A failed call is just returned; a refusal by the server is also logged.
    if (!resp) co_return fail(resp.error());
    if (!resp->Error.empty()) {
        Error err(resp->Error);
        sess_->log.Error("server failed to unlisten tunnel", "err", err);
        co_return fail(err);
    }
    co_return Result<void>{};
}

} // namespace tavro::client
