#include "lib/dns/http_get.h"

#include "lib/base/async.h"
#include "lib/pxy/tls_conn.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>
#include <charconv>
#include <fmt/format.h>

namespace tavro::dns {

namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace {

constexpr int maxRedirects = 10;
constexpr std::string_view userAgent = "tavro";

struct Target {
    bool tls = false;
    std::string host, port, hostHeader, path;
};

Result<Target> parseTarget(const std::string& text) {
    auto u = urls::parse_uri(text);
    if (!u) return fail(fmt::format("parse \"{}\": {}", text, u.error().message()));
    Target t;
    if (u->scheme_id() == urls::scheme::https) {
        t.tls = true;
    } else if (u->scheme_id() != urls::scheme::http) {
        return fail(fmt::format("unsupported protocol scheme \"{}\"", std::string_view(u->scheme())));
    }
    t.host = u->host_address();
    if (t.host.empty()) return fail("no Host in request URL");
    t.port = u->has_port() ? std::string(u->port()) : std::string(t.tls ? "443" : "80");
    t.hostHeader = u->encoded_host_and_port();
    t.path = u->encoded_target().empty() ? "/" : std::string(u->encoded_target());
    if (t.path.front() != '/') t.path.insert(0, "/");
    return t;
}

Error netError(const error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return Error(ErrTimeout);
    if (ec == http::error::partial_message || ec == asio::ssl::error::stream_truncated)
        return Error(ErrUnexpectedEOF);
    if (ec == asio::error::eof || ec == http::error::end_of_stream) return Error(ErrEOF);
    if (ec == http::error::body_limit)
        return Error(fmt::format("response body larger than {} bytes", maxResolverBody));
    return Error(ec.message());
}

void expire(beast::tcp_stream& s, Deadline deadline) {
    if (deadline == noDeadline) {
        s.expires_never();
    } else {
        s.expires_at(deadline);
    }
}

struct Answer {
    unsigned status = 0;
    std::string location, body;
};

template <class Stream>
Task<Result<Answer>> exchange(Stream& stream, beast::tcp_stream& lowest, Target t, Deadline deadline) {
    http::request<http::empty_body> req{http::verb::get, t.path, 11};
    req.set(http::field::host, t.hostHeader);
    req.set(http::field::user_agent, userAgent);
    req.set(http::field::connection, "close");
    expire(lowest, deadline);
    auto [wec, wn] = co_await http::async_write(stream, req, nothrow);
    if (wec) co_return fail(netError(wec));
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxResolverBody);
    expire(lowest, deadline);
    auto [rec, rn] = co_await http::async_read(stream, buf, parser, nothrow);
    if (rec) co_return fail(netError(rec));
    auto& res = parser.get();
    co_return Answer{res.result_int(), std::string(res[http::field::location]), std::move(res.body())};
}

Task<Result<tcp::resolver::results_type>> resolve(Target t, Deadline deadline) {
    auto ex = co_await asio::this_coro::executor;
    error_code lit;
    auto addr = asio::ip::make_address(t.host, lit);
    if (!lit) {
        unsigned long port = 0;
        auto [ptr, perr] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
        if (perr != std::errc() || ptr != t.port.data() + t.port.size() || port > 65535)
            co_return fail(fmt::format("invalid port \"{}\"", t.port));
        co_return tcp::resolver::results_type::create(tcp::endpoint(addr, static_cast<unsigned short>(port)),
                                                      t.host, t.port);
    }
    tcp::resolver resolver(ex);
    std::string_view host = t.host, port = t.port;
    auto r = co_await withTimeout(resolver.async_resolve(host, port, nothrow),
                                  deadline == noDeadline ? Deadline::max() : deadline);
    if (!r) co_return fail(r.error().wrap("lookup " + t.host));
    auto [ec, eps] = std::move(*r);
    if (ec) co_return fail(fmt::format("lookup {}: {}", t.host, ec.message()));
    co_return eps;
}

Task<Result<Answer>> fetchOnce(Target t, Deadline deadline, pxy::SslContextPtr tls) {
    auto ex = co_await asio::this_coro::executor;
    if (deadline != noDeadline && Clock::now() >= deadline) co_return fail(ErrTimeout);
    auto lookup = resolve(t, deadline);
    auto eps = co_await std::move(lookup);
    if (!eps) co_return fail(eps.error());

    beast::tcp_stream tcpStream(ex);
    expire(tcpStream, deadline);
    auto [cec, ep] = co_await tcpStream.async_connect(*eps, nothrow);
    if (cec) co_return fail(netError(cec).wrap(fmt::format("dial tcp {}", t.hostHeader)));
    error_code ignored;
    tcpStream.socket().set_option(tcp::no_delay(true), ignored);
    if (!t.tls) {
        auto ask = exchange(tcpStream, tcpStream, t, deadline);
        auto answer = co_await std::move(ask);
        co_return answer;
    }

    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcpStream), *tls);
    auto named = pxy::setServerName(stream.native_handle(), t.host);
    if (!named) co_return fail(named.error());
    auto& lowest = beast::get_lowest_layer(stream);
    expire(lowest, deadline);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, nothrow);
    if (hec) {
        if (SSL_get_verify_result(stream.native_handle()) != X509_V_OK)
            co_return fail(pxy::handshakeError(stream.native_handle(), hec));
        co_return fail(netError(hec).wrap("tls handshake"));
    }
    auto ask = exchange(stream, lowest, t, deadline);
    auto answer = co_await std::move(ask);
    co_return answer;
}

bool isRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Task<Result<HttpResponse>> get(std::string url, Deadline deadline, pxy::SslContextPtr tls) {
    for (int hop = 0;; ++hop) {
        auto target = parseTarget(url);
        if (!target) co_return fail(target.error());
        auto fetch = fetchOnce(*target, deadline, tls);
        auto r = co_await std::move(fetch);
        if (!r) co_return fail(r.error());
        if (!isRedirect(r->status) || r->location.empty())
            co_return HttpResponse{r->status, std::move(r->body)};
        if (hop + 1 >= maxRedirects) co_return fail(fmt::format("stopped after {} redirects", maxRedirects));
        auto base = urls::parse_uri(url);
        auto ref = urls::parse_uri_reference(r->location);
        urls::url next;
        if (!base || !ref || !urls::resolve(*base, *ref, next))
            co_return fail(fmt::format("invalid redirect location \"{}\"", r->location));
        url = std::string(next.buffer());
    }
}

} // namespace

Task<Result<HttpResponse>> httpGet(std::string url, Deadline deadline, pxy::SslContextPtr tls) {
    if (!tls) {
        auto sys = pxy::systemRootsContext();
        if (!sys) co_return fail(sys.error());
        tls = *sys;
    }
    auto fetch = get(url, deadline, tls);
    auto r = co_await std::move(fetch);
    if (!r) co_return fail(r.error().wrap(fmt::format("Get \"{}\"", url)));
    co_return r;
}

} // namespace tavro::dns
