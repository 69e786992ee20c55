/*
 * Downloads one https resource into a caller's sink, following redirects. httpsGet loops over
 * hops: parseTarget splits and checks the URL, then fetchOnce resolves, connects, does the TLS
 * handshake, sends a GET and either returns a redirect location or streams the body to the sink.
 * Each network step has its own time limit, capped by one deadline shared by all hops. The sink is
 * first called for a 200 answer, and it may have received part of the body when an error is
 * returned, so only a successful result means the content is complete.
 */
#include "tavro/update/https_get.h"

#include "lib/base/conn.h"
#include "lib/base/tcp_conn.h"
#include "lib/pxy/conn_stream.h"
#include "lib/pxy/dialer.h"
#include "lib/tls/tls_conn.h"

#include <algorithm>
#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

namespace tavro::update {

namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view userAgent = "tavro/2";

struct Target {
    std::string host, port, hostHeader, path;
};

// Runs for every hop, so a redirect to plain http is refused as well. host goes to the resolver
// and the TLS layer, while hostHeader keeps the brackets and an explicit port.
Result<Target> parseTarget(const std::string& text) {
    auto u = urls::parse_uri(text);
    if (!u) return fail(fmt::format("invalid URL \"{}\": {}", text, u.error().message()));
    if (u->scheme_id() != urls::scheme::https)
        return fail(fmt::format("refusing URL \"{}\": only https is allowed", text));
    Target t;
    t.host = u->host_address(); // brackets of an IPv6 literal removed
    if (t.host.empty()) return fail(fmt::format("invalid URL \"{}\": no host", text));
    t.port = u->has_port() ? std::string(u->port()) : "443";
    t.hostHeader = u->encoded_host_and_port();
    t.path = u->encoded_target().empty() ? "/" : std::string(u->encoded_target());
    // A URL with a query but no path has a target such as "?a=1"; the request line needs "/?a=1".
    if (t.path.front() != '/') t.path.insert(0, "/");
    return t;
}

Error netError(std::string_view what, const error_code& ec, const pxy::ConnStreamErrors* below = nullptr) {
    // A failure of the connection below (the TLS layer's own reason) says
    // more than the code it was translated into.
    if (below && ec == asio::error::connection_reset) {
        if (below->read) return below->read->wrap(what);
        if (below->write) return below->write->wrap(what);
    }
    // Timeouts and ends of stream from different layers are mapped to the base library's errors,
    // so callers can test for those whichever step failed.
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return Error(ErrTimeout).wrap(what);
    if (ec == http::error::partial_message) return Error(ErrUnexpectedEOF).wrap(what);
    if (ec == asio::error::eof || ec == http::error::end_of_stream) return Error(ErrEOF).wrap(what);
    return Error(ec.message()).wrap(what);
}

struct Redirect {
    std::string location; // empty when the body went to the sink
};

// With a step limit of 30 s and 10 s left in total, the step gets 10 s.
Clock::time_point stepEnd(const FetchLimits& lim, Clock::time_point deadline) {
    return std::min(Clock::now() + lim.step, deadline);
}

Task<Result<Redirect>> fetchOnce(tls::SslContextPtr tls, Target t, FetchLimits lim,
                                 Clock::time_point deadline, BodySink* sink) {
    auto ex = co_await asio::this_coro::executor;
    if (Clock::now() >= deadline) co_return fail(Error(ErrTimeout).wrap("fetching"));
    // A stop that came while the caller waited for the worker thread reached
    // no operation; it shows in the task's cancellation state.
    bool stopped = co_await cancelled();
    if (stopped) co_return fail("fetch cancelled");

    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, stepEnd(lim, deadline));
    // The resolver has no time limit of its own, so it races a timer. The first to finish cancels
    // the other, and index 1 means the timer won.
    auto resolved = co_await (resolver.async_resolve(t.host, t.port, nothrow) || timer.async_wait(nothrow));
    if (resolved.index() == 1) co_return fail(Error(ErrTimeout).wrap("resolving " + t.host));
    auto [rec, endpoints] = std::get<0>(std::move(resolved));
    if (rec) co_return fail(netError("resolving " + t.host, rec));

    beast::tcp_stream tcpStream(ex);
    tcpStream.expires_at(stepEnd(lim, deadline));
    auto [cec, ep] = co_await tcpStream.async_connect(endpoints, nothrow);
    if (cec) co_return fail(netError("connecting to " + t.hostHeader, cec));
    error_code ignored;
    tcpStream.socket().set_option(tcp::no_delay(true), ignored);

    // The stream's expiry covered the connect only. From here the deadline belongs to the
    // connection object and is renewed before each step.
    ConnPtr conn = std::make_shared<TcpConn>(tcpStream.release_socket());
    conn->SetDeadline(stepEnd(lim, deadline));
    auto handshake = tls::dialTLS(conn, tls, {.ServerName = t.host});
    auto secured = co_await std::move(handshake);
    if (!secured) co_return fail(secured.error().wrap("tls handshake with " + t.hostHeader));
    pxy::ConnStream stream(ex, *secured);

    http::request<http::empty_body> req{http::verb::get, t.path, 11};
    req.set(http::field::host, t.hostHeader);
    req.set(http::field::user_agent, userAgent);
    // Each hop opens its own connection, so nothing is kept alive for reuse.
    req.set(http::field::connection, "close");
    (*secured)->SetDeadline(stepEnd(lim, deadline));
    auto [wec, wn] = co_await http::async_write(stream, req, nothrow);
    if (wec) co_return fail(netError("sending request", wec, stream.errors().get()));

    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(lim.maxBody);
    (*secured)->SetDeadline(stepEnd(lim, deadline));
    auto [rhec, rhn] = co_await http::async_read_header(stream, buf, parser, nothrow);
    // A Content-Length above the limit already fails here, before any body is read. A chunked body
    // shows its size only as it arrives, so the same check follows in the body loop.
    if (rhec == http::error::body_limit)
        co_return fail(fmt::format("response body larger than {} bytes", lim.maxBody));
    if (rhec) co_return fail(netError("reading response", rhec, stream.errors().get()));

    const auto& head = parser.get();
    unsigned status = head.result_int();
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        auto loc = head[http::field::location];
        // An empty location is the sign for a finished download and must not be returned for a
        // redirect.
        if (loc.empty()) co_return fail(fmt::format("redirect {} without a location", status));
        co_return Redirect{std::string(loc)};
    }
    if (status != 200)
        co_return fail(fmt::format("server answered {} {}", status, std::string(head.reason())));

    // Stays empty when the server sends no Content-Length, as with a chunked body.
    std::optional<std::uint64_t> length;
    if (auto n = parser.content_length()) length = *n;
    auto begun = co_await sink->Begin(length);
    if (!begun) co_return fail(begun.error());

    std::array<char, 64 * 1024> chunk;
    while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        (*secured)->SetDeadline(stepEnd(lim, deadline));
        auto [bec, bn] = co_await http::async_read(stream, buf, parser, nothrow);
        // need_buffer only says that the chunk is full; the next round supplies it afresh.
        if (bec == http::error::need_buffer) bec = {};
        if (bec == http::error::body_limit)
            co_return fail(fmt::format("response body larger than {} bytes", lim.maxBody));
        if (bec) co_return fail(netError("reading response body", bec, stream.errors().get()));
        // The parser lowers size to the space still free: 65536 offered and 45536 left means 20000
        // bytes arrived.
        std::size_t got = chunk.size() - parser.get().body().size;
        if (got > 0) {
            auto w = co_await sink->Write(std::string_view(chunk.data(), got));
            if (!w) co_return fail(w.error());
        }
        // A stop that comes while the sink is writing may reach no network operation, so it is
        // looked for after every chunk.
        auto stop = co_await cancelled();
        if (stop) co_return fail("fetch cancelled");
    }
    co_return Redirect{};
}

} // namespace

Task<bool> cancelled() {
    // An awaited coroutine shares the cancellation state of the task awaiting it, so this reports
    // on the caller.
    auto st = co_await asio::this_coro::cancellation_state;
    co_return st.cancelled() != asio::cancellation_type::none;
}

// The certificates in caFile are added to the system's roots and do not replace them.
Result<tls::SslContextPtr> newTlsContext(std::string caFile) {
    auto ctx = pxy::newSystemRootsContext();
    if (!ctx || caFile.empty()) return ctx;
    error_code ec;
    (*ctx)->load_verify_file(caFile, ec);
    if (ec) return fail(fmt::format("tls: loading certificates from {}: {}", caFile, ec.message()));
    return ctx;
}

Task<Result<void>> httpsGet(tls::SslContextPtr tls, std::string url, FetchLimits limits, BodySink* sink) {
    // Taken once, before the loop, so redirects cannot extend the total time.
    auto deadline = Clock::now() + limits.total;
    for (int hop = 0;; ++hop) {
        auto target = parseTarget(url);
        if (!target) co_return fail(target.error());
        auto r = co_await fetchOnce(tls, *target, limits, deadline, sink);
        if (!r) co_return fail(r.error());
        if (r->location.empty()) co_return Result<void>{};
        // hop counts the redirects already followed. With a maximum of 1, the redirect at hop 0 is
        // followed and one at hop 1 fails.
        if (hop >= limits.maxRedirects)
            co_return fail(fmt::format("more than {} redirects", limits.maxRedirects));
        // Cannot fail, because parseTarget has accepted the same text. A relative location needs
        // this base: "/v2/f" keeps the current host and replaces the path.
        auto base = urls::parse_uri(url);
        auto ref = urls::parse_uri_reference(r->location);
        if (!ref) co_return fail(fmt::format("invalid redirect location \"{}\"", r->location));
        urls::url next;
        auto res = urls::resolve(*base, *ref, next);
        if (!res) co_return fail(fmt::format("invalid redirect location \"{}\"", r->location));
        url = std::string(next.buffer());
    }
}

} // namespace tavro::update
