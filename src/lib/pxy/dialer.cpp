#include "lib/pxy/dialer.h"

#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/pxy/http_proxy.h"
#include "lib/pxy/socks5.h"

#include <boost/asio/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <fmt/format.h>
#include <vector>

namespace tavro::pxy {

namespace urls = boost::urls;
using tcp = asio::ip::tcp;

std::string joinHostPort(std::string_view host, std::string_view port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

namespace {

Result<HostPort> splitWithPort(std::string_view address) {
    auto hp = splitHostPort(address);
    if (!hp) return hp;
    if (address.find(':') == std::string_view::npos)
        return fail(fmt::format("address {}: missing port in address", address));
    return hp;
}

// Connects sock to one of eps in order, or fails when deadline passes first.
Task<error_code> connectAny(tcp::socket& sock, std::vector<tcp::endpoint> eps, Deadline deadline) {
    auto r = co_await withTimeout(asio::async_connect(sock, eps, nothrow),
                                  deadline == noDeadline ? Deadline::max() : deadline);
    if (!r) co_return asio::error::timed_out;
    auto [ec, ep] = *r;
    co_return ec;
}

bool familyFits(std::string_view network, const asio::ip::address& a) {
    if (network == "tcp4") return a.is_v4();
    if (network == "tcp6") return a.is_v6();
    return true;
}

} // namespace

Task<Result<ConnPtr>> direct::Dial(std::string network, std::string address) {
    if (network != "tcp" && network != "tcp4" && network != "tcp6")
        co_return fail(fmt::format("dial {}: unknown network {}", network, network));
    const std::string what = fmt::format("dial {} {}", network, address);
    auto hp = splitWithPort(address);
    if (!hp) co_return fail(hp.error().wrap(what));
    auto ex = co_await asio::this_coro::executor;
    Deadline deadline = Timeout > Clock::duration::zero() ? Clock::now() + Timeout : noDeadline;

    std::vector<tcp::endpoint> eps;
    error_code lit;
    auto addr = asio::ip::make_address(hp->host, lit);
    if (!lit) {
        unsigned long port = 0;
        auto [ptr, perr] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
        if (perr != std::errc() || ptr != hp->port.data() + hp->port.size() || port > 65535)
            co_return fail(fmt::format("{}: invalid port \"{}\"", what, hp->port));
        eps.emplace_back(addr, static_cast<unsigned short>(port));
    } else {
        tcp::resolver res(ex);
        std::string_view host = hp->host, port = hp->port;
        auto r = co_await withTimeout(res.async_resolve(host, port, nothrow),
                                      deadline == noDeadline ? Deadline::max() : deadline);
        if (!r) co_return fail(r.error().wrap(what));
        auto [ec, found] = std::move(*r);
        if (ec) co_return fail(fmt::format("{}: lookup {}: {}", what, hp->host, ec.message()));
        for (const auto& e : found) {
            if (familyFits(network, e.endpoint().address())) eps.push_back(e.endpoint());
        }
        if (eps.empty()) co_return fail(fmt::format("{}: lookup {}: no suitable address", what, hp->host));
    }

    tcp::socket sock(ex);
    auto ec = co_await connectAny(sock, std::move(eps), deadline);
    if (ec == asio::error::timed_out) co_return fail(Error(ErrTimeout).wrap(what));
    if (ec) co_return fail(fmt::format("{}: connect: {}", what, ec.message()));
    co_return std::make_shared<TcpConn>(std::move(sock));
}

Result<DialerPtr> FromURL(std::string_view proxyURL, DialerPtr forward, ProxyOptions opts) {
    auto parsed = urls::parse_uri(proxyURL);
    if (!parsed) return fail(fmt::format("parse \"{}\": {}", proxyURL, parsed.error().message()));
    urls::url u(*parsed);
    std::string scheme(u.scheme());
    for (auto& ch : scheme)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme == "socks5") {
        std::optional<socks5Auth> auth;
        if (u.has_userinfo()) auth = socks5Auth{u.user(), u.password()};
        auto port = u.has_port() ? std::string(u.port()) : std::string("1080");
        return std::make_shared<socks5Dialer>(joinHostPort(u.host_address(), port), std::move(auth),
                                              std::move(forward), std::move(opts));
    }
    if (scheme == "http" || scheme == "https")
        return std::make_shared<httpProxyDialer>(std::move(u), std::move(forward), std::move(opts));
    return fail("proxy: unknown scheme: " + std::string(u.scheme()));
}

std::string Redacted(std::string_view proxyURL) {
    auto parsed = urls::parse_uri_reference(proxyURL);
    if (!parsed || !parsed->has_password()) return std::string(proxyURL);
    urls::url u(*parsed);
    u.set_password("xxxxx");
    return std::string(u.buffer());
}

Result<tls::SslContextPtr> newSystemRootsContext() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1,
                     ec);
    ctx->set_default_verify_paths(ec);
    if (ec) return fail("tls: system roots: " + ec.message());
    ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    return ctx;
}

Result<tls::SslContextPtr> systemRootsContext() {
    // Reading the system's roots takes a while; one context serves every
    // connection (each connection sets its own server name).
    static const Result<tls::SslContextPtr> shared = newSystemRootsContext();
    return shared;
}

} // namespace tavro::pxy
