/*
 * Fetches a URL with a GET request, using a new connection for every hop, and follows redirects
 * until a final response arrives. httpGet settles the TLS context and passes control to get, which
 * parses the URL, calls fetchOnce and repeats with the next address while the server redirects.
 * fetchOnce resolves the name, connects, adds TLS if the scheme asks for it and lets exchange send
 * the request and read the reply. One absolute deadline is handed through all these steps, so
 * further hops don't extend it.
 */
#include "lib/dns/http_get.h"

#include "lib/base/tcp_conn.h"
#include "lib/pxy/conn_stream.h"
#include "lib/tls/tls_conn.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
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

// host is the bare name or address used for connecting and for the TLS server name; hostHeader
// keeps the URL's own form, including brackets and an explicit port.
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
    // The target must start with a slash on the request line: an empty one becomes "/", and a bare
    // query "?a=1" becomes "/?a=1".
    t.path = u->encoded_target().empty() ? "/" : std::string(u->encoded_target());
    if (t.path.front() != '/') t.path.insert(0, "/");
    return t;
}

// Translates library codes into the shared error values, so that callers can test for ErrTimeout
// whichever layer noticed it.
Error netError(const error_code& ec, const pxy::ConnStreamErrors* below = nullptr) {
    // A failure of the connection below (the TLS layer's own reason) says
    // more than the code it was translated into.
    if (below && ec == asio::error::connection_reset) {
        if (below->read) return *below->read;
        if (below->write) return *below->write;
    }
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return Error(ErrTimeout);
    if (ec == http::error::partial_message) return Error(ErrUnexpectedEOF);
    if (ec == asio::error::eof || ec == http::error::end_of_stream) return Error(ErrEOF);
    if (ec == http::error::body_limit)
        return Error(fmt::format("response body larger than {} bytes", maxResolverBody));
    return Error(ec.message());
}

void expire(beast::tcp_stream& s, Deadline deadline) {
    if (deadline == noDeadline) {
        // Has to be switched off explicitly, because a stream keeps the expiry set earlier.
        s.expires_never();
    } else {
        s.expires_at(deadline);
    }
}

void expire(pxy::ConnStream& s, Deadline deadline) {
    s.conn()->SetDeadline(deadline);
}

// Plain TCP has no layer below that records reasons. This pair of overloads, like the two expire
// functions, lets exchange serve both kinds of stream.
const pxy::ConnStreamErrors* errorsBelow(beast::tcp_stream&) {
    return nullptr;
}

const pxy::ConnStreamErrors* errorsBelow(pxy::ConnStream& s) {
    return s.errors().get();
}

struct Answer {
    unsigned status = 0;
    std::string location, body;
};

// Sends one request and reads one whole response. The task owns its copy of the target, but the
// stream is a reference and must outlive it.
template <class Stream> Task<Result<Answer>> exchange(Stream& stream, Target t, Deadline deadline) {
    http::request<http::empty_body> req{http::verb::get, t.path, 11};
    req.set(http::field::host, t.hostHeader);
    req.set(http::field::user_agent, userAgent);
    req.set(http::field::connection, "close");
    expire(stream, deadline);
    auto [wec, wn] = co_await http::async_write(stream, req, nothrow);
    if (wec) co_return fail(netError(wec, errorsBelow(stream)));
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Must be set before reading starts; a larger body then ends the read with body_limit, which
    // netError puts into words.
    parser.body_limit(maxResolverBody);
    expire(stream, deadline);
    auto [rec, rn] = co_await http::async_read(stream, buf, parser, nothrow);
    if (rec) co_return fail(netError(rec, errorsBelow(stream)));
    auto& res = parser.get();
    co_return Answer{res.result_int(), std::string(res[http::field::location]), std::move(res.body())};
}

Task<Result<tcp::resolver::results_type>> resolve(Target t, Deadline deadline) {
    auto ex = co_await asio::this_coro::executor;
    error_code lit;
    auto addr = asio::ip::make_address(t.host, lit);
    // A literal address needs no name lookup, but the port must then be checked here: digits only,
    // up to 65535.
    if (!lit) {
        unsigned long port = 0;
        auto [ptr, perr] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
        if (perr != std::errc() || ptr != t.port.data() + t.port.size() || port > 65535)
            co_return fail(fmt::format("invalid port \"{}\"", t.port));
        co_return tcp::resolver::results_type::create(tcp::endpoint(addr, static_cast<unsigned short>(port)),
                                                      t.host, t.port);
    }
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, deadline == noDeadline ? Deadline::max() : deadline);
    std::string_view host = t.host, port = t.port;
    // Whichever finishes first cancels the other. Index 1 means that the timer won.
    auto r = co_await (resolver.async_resolve(host, port, nothrow) || timer.async_wait(nothrow));
    if (r.index() == 1) co_return fail(Error(ErrTimeout).wrap("lookup " + t.host));
    auto [ec, eps] = std::get<0>(std::move(r));
    if (ec) co_return fail(fmt::format("lookup {}: {}", t.host, ec.message()));
    co_return eps;
}

Task<Result<Answer>> fetchOnce(Target t, Deadline deadline, tls::SslContextPtr tls) {
    auto ex = co_await asio::this_coro::executor;
    // Also stops a later redirect hop whose shared deadline has already passed, before any lookup
    // or connection.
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
        auto ask = exchange(tcpStream, t, deadline);
        auto answer = co_await std::move(ask);
        co_return answer;
    }

    // The socket leaves the Beast stream, and the stream's expiry no longer covers it, so the
    // deadline is set again on the new connection.
    ConnPtr tcpConn = std::make_shared<TcpConn>(tcpStream.release_socket());
    tcpConn->SetDeadline(deadline);
    // The name comes without a port, since it is what the server's certificate is checked against.
    auto handshake = tls::dialTLS(tcpConn, tls, {.ServerName = t.host});
    auto secured = co_await std::move(handshake);
    if (!secured) {
        Error e = secured.error();
        // Errors that already start with "tls: " are kept as they are, to avoid naming the layer
        // twice.
        if (!e.message().starts_with("tls: ")) e = e.wrap("tls handshake");
        co_return fail(e);
    }
    pxy::ConnStream stream(ex, *secured);
    auto ask = exchange(stream, t, deadline);
    auto answer = co_await std::move(ask);
    (void)(*secured)->Close();
    co_return answer;
}

// Other 3xx codes, such as 304, are not followed and reach the caller as ordinary responses.
bool isRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Task<Result<HttpResponse>> get(std::string url, Deadline deadline, tls::SslContextPtr tls) {
    for (int hop = 0;; ++hop) {
        auto target = parseTarget(url);
        if (!target) co_return fail(target.error());
        auto fetch = fetchOnce(*target, deadline, tls);
        auto r = co_await std::move(fetch);
        if (!r) co_return fail(r.error());
        if (!isRedirect(r->status) || r->location.empty())
            co_return HttpResponse{r->status, std::move(r->body)};
        // hop counts from 0, so with a limit of 10 the tenth request has hop 9, and a redirect in
        // its reply is an error instead of an eleventh request.
        if (hop + 1 >= maxRedirects) co_return fail(fmt::format("stopped after {} redirects", maxRedirects));
        // Location may be relative, so it is resolved against the URL of the current hop:
        // "/v2/servers.json" keeps the scheme, host and port and replaces the path.
        auto base = urls::parse_uri(url);
        auto ref = urls::parse_uri_reference(r->location);
        urls::url next;
        if (!base || !ref || !urls::resolve(*base, *ref, next))
            co_return fail(fmt::format("invalid redirect location \"{}\"", r->location));
        url = std::string(next.buffer());
    }
}

} // namespace

Task<Result<HttpResponse>> httpGet(std::string url, Deadline deadline, tls::SslContextPtr tls) {
    if (!tls) {
        auto sys = pxy::systemRootsContext();
        if (!sys) co_return fail(sys.error());
        tls = *sys;
    }
    auto fetch = get(url, deadline, tls);
    auto r = co_await std::move(fetch);
    // get works on its own copy of the URL, so the prefix names the address first asked for, even
    // if a later hop failed.
    if (!r) co_return fail(r.error().wrap(fmt::format("Get \"{}\"", url)));
    co_return r;
}

} // namespace tavro::dns
