/*
 * Fetches a URL with GET, one connection per request, and streams the final body into a sink. Get
 * loops over the redirects: each turn parses the current URL, then fetchOnce opens a connection
 * through openConn and resolve, sends the request and either returns a location to follow or feeds
 * the sink. The overall end is computed once in Get and passed down, while stepEnd derives a
 * fresh, shorter limit before each stage. Options and sink travel as plain pointers, which holds
 * because the callers await the inner tasks while their own frames keep both alive.
 */
#include "lib/fetch/fetch.h"

#include "lib/base/tcp_conn.h"
#include "lib/pxy/conn_stream.h"
#include "lib/pxy/dialer.h"
#include "lib/tls/tls_conn.h"

#include <algorithm>
#include <array>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>
#include <charconv>
#include <fmt/format.h>

namespace tavro::fetch {

namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

namespace {

// Internally "no deadline" is the far future, so that limits combine with
// std::min.
constexpr Deadline never = Deadline::max();

struct Target {
    bool tls = false;
    std::string host, port, hostHeader, path;
};

// Splits the URL into what the connection and the request need. With httpsOnly the https test
// comes first, so any other scheme gets that refusal rather than "unsupported protocol scheme". A
// fragment is not part of the target and is not sent.
Result<Target> parseTarget(const std::string& text, bool httpsOnly) {
    auto u = urls::parse_uri(text);
    if (!u) return fail(fmt::format("invalid URL \"{}\": {}", text, u.error().message()));
    Target t;
    if (u->scheme_id() == urls::scheme::https) {
        t.tls = true;
    } else if (httpsOnly) {
        return fail(fmt::format("refusing URL \"{}\": only https is allowed", text));
    } else if (u->scheme_id() != urls::scheme::http) {
        return fail(fmt::format("unsupported protocol scheme \"{}\"", std::string_view(u->scheme())));
    }
    t.host = u->host_address(); // brackets of an IPv6 literal removed
    if (t.host.empty()) return fail(fmt::format("invalid URL \"{}\": no host", text));
    t.port = u->has_port() ? std::string(u->port()) : std::string(t.tls ? "443" : "80");
    t.hostHeader = u->encoded_host_and_port();
    t.path = u->encoded_target().empty() ? "/" : std::string(u->encoded_target());
    if (t.path.front() != '/') t.path.insert(0, "/");
    return t;
}

// Maps the codes of Asio and Beast to the program's own error kinds, so that callers can test for
// ErrTimeout and the like, and puts the failed stage in front. A body cut short becomes
// ErrUnexpectedEOF, an end between messages ErrEOF.
Error netError(std::string_view what, const error_code& ec, const pxy::ConnStreamErrors* below = nullptr) {
    // A failure of the connection below (the TLS layer's own reason) says
    // more than the code it was translated into.
    if (below && ec == asio::error::connection_reset) {
        if (below->read) return below->read->wrap(what);
        if (below->write) return below->write->wrap(what);
    }
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return Error(ErrTimeout).wrap(what);
    if (ec == http::error::partial_message) return Error(ErrUnexpectedEOF).wrap(what);
    if (ec == asio::error::eof || ec == http::error::end_of_stream) return Error(ErrEOF).wrap(what);
    return Error(ec.message()).wrap(what);
}

Error tooLarge(std::uint64_t maxBody) {
    return Error(fmt::format("response body larger than {} bytes", maxBody));
}

// The end of a stage that starts now, never later than the overall end. It reads the clock, so it
// has to be called anew right before each stage. With a step of 5s and 3s left overall, the stage
// gets 3s.
Deadline stepEnd(const Limits& lim, Deadline end) {
    if (lim.step.count() <= 0) return end;
    return std::min(Clock::now() + std::chrono::duration_cast<Clock::duration>(lim.step), end);
}

// Turns the internal far future back into the value that connections take for no deadline.
Deadline forConn(Deadline d) {
    return d == never ? noDeadline : d;
}

// Turns the host into endpoints. A literal address skips the resolver, so its port is checked
// here; the resolver is left to judge the port for names.
Task<Result<tcp::resolver::results_type>> resolve(Target t, Deadline until) {
    error_code lit;
    auto addr = asio::ip::make_address(t.host, lit);
    if (!lit) {
        unsigned long port = 0;
        auto [ptr, perr] = std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
        // The whole text must be digits: "80x" stops before the end, and 70000 would be cut down
        // by the cast to unsigned short.
        if (perr != std::errc() || ptr != t.port.data() + t.port.size() || port > 65535)
            co_return fail(fmt::format("invalid port \"{}\"", t.port));
        co_return tcp::resolver::results_type::create(tcp::endpoint(addr, static_cast<unsigned short>(port)),
                                                      t.host, t.port);
    }
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    // These views point into t, which is a copy in this coroutine's frame and so outlives the
    // lookup.
    std::string_view host = t.host, port = t.port;
    auto lookup = withTimeout(resolver.async_resolve(host, port, nothrow), until);
    auto r = co_await std::move(lookup);
    // An empty result means that the time ran out, as opposed to a lookup that finished with an
    // error.
    if (!r) co_return fail(Error(ErrTimeout).wrap("resolving " + t.host));
    auto [ec, eps] = std::move(*r);
    if (ec) co_return fail(netError("resolving " + t.host, ec));
    co_return eps;
}

// The connection a request goes over: TCP, and TLS on it for https.
Task<Result<ConnPtr>> openConn(Target t, const Options* opts, Deadline end) {
    auto ex = co_await asio::this_coro::executor;
    auto lookup = resolve(t, stepEnd(opts->limits, end));
    auto eps = co_await std::move(lookup);
    if (!eps) co_return fail(eps.error());
    beast::tcp_stream tcpStream(ex);
    // One limit covers the attempts at all addresses together. Beast itself takes the far future
    // as no expiry, so forConn is not needed here.
    tcpStream.expires_at(stepEnd(opts->limits, end));
    auto [cec, ep] = co_await tcpStream.async_connect(*eps, nothrow);
    if (cec) co_return fail(netError("dial tcp " + t.hostHeader, cec));
    // Failing to turn off Nagle's algorithm costs speed at most, so the error is dropped.
    error_code ignored;
    tcpStream.socket().set_option(tcp::no_delay(true), ignored);
    // Beast's timer stays behind with tcpStream when the socket is released; from here on the
    // limits are set through SetDeadline.
    ConnPtr conn = std::make_shared<TcpConn>(tcpStream.release_socket());
    if (!t.tls) co_return conn;
    conn->SetDeadline(forConn(stepEnd(opts->limits, end)));
    auto handshake = tls::dialTLS(conn, opts->tls, {.ServerName = t.host});
    auto secured = co_await std::move(handshake);
    if (!secured) co_return fail(secured.error().wrap("tls handshake with " + t.hostHeader));
    co_return ConnPtr(*secured);
}

bool isRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one request led to: an empty location marks the final response, whose body has already gone
// to the sink.
struct Hop {
    unsigned status = 0;
    std::string location; // set when the response is a redirect to follow
};

// Performs one request on a connection of its own. The sink is first touched once the response is
// known to be final and its status acceptable, so redirects and refused answers leave it unused.
Task<Result<Hop>> fetchOnce(Target t, const Options* opts, Deadline end, BodySink* sink) {
    const Limits& lim = opts->limits;
    // Checked before dialling, since the previous hop may have used up the time.
    if (Clock::now() >= end) co_return fail(Error(ErrTimeout).wrap("fetching"));
    // A stop that came while the caller waited elsewhere reached no
    // operation; it shows in the task's cancellation state.
    bool stopped = co_await cancelled();
    if (stopped) co_return fail("fetch cancelled");
    auto dial = openConn(t, opts, end);
    auto conn = co_await std::move(dial);
    if (!conn) co_return fail(conn.error());

    auto ex = co_await asio::this_coro::executor;
    pxy::ConnStream stream(ex, *conn);
    const auto* below = stream.errors().get();
    http::request<http::empty_body> req{http::verb::get, t.path, 11};
    req.set(http::field::host, t.hostHeader);
    req.set(http::field::user_agent, opts->userAgent);
    // The connection is not reused for the next hop, so the server is told to close it.
    req.set(http::field::connection, "close");
    (*conn)->SetDeadline(forConn(stepEnd(lim, end)));
    auto [wec, wn] = co_await http::async_write(stream, req, nothrow);
    if (wec) co_return fail(netError("sending request", wec, below));

    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(lim.maxBody);
    (*conn)->SetDeadline(forConn(stepEnd(lim, end)));
    auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, nothrow);
    // An announced length above the limit already fails here, before any body is read. A body
    // without an announced length hits the limit in the loop below.
    if (hec == http::error::body_limit) co_return fail(tooLarge(lim.maxBody));
    if (hec) co_return fail(netError("reading response", hec, below));

    const auto& head = parser.get();
    unsigned status = head.result_int();
    auto location = head[http::field::location];
    // The body of a redirect is left unread; the connection is dropped with it.
    if (isRedirect(status) && !location.empty()) co_return Hop{status, std::string(location)};
    if (opts->requireOK && status != 200)
        co_return fail(fmt::format("server answered {} {}", status, std::string(head.reason())));

    std::optional<std::uint64_t> length;
    if (auto n = parser.content_length()) length = *n;
    auto begun = co_await sink->Begin(length);
    if (!begun) co_return fail(begun.error());
    std::array<char, 64 * 1024> chunk;
    while (!parser.is_done()) {
        // The parser moves data and lowers size as it fills the chunk, so both are set again on
        // each turn.
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        (*conn)->SetDeadline(forConn(stepEnd(lim, end)));
        auto [bec, bn] = co_await http::async_read(stream, buf, parser, nothrow);
        // With buffer_body this code says that the chunk is full, not that something failed. The
        // size field then holds the room left over: with 1000 left of 65536, 64536 bytes arrived.
        if (bec == http::error::need_buffer) bec = {};
        if (bec == http::error::body_limit) co_return fail(tooLarge(lim.maxBody));
        if (bec) co_return fail(netError("reading response body", bec, below));
        std::size_t got = chunk.size() - parser.get().body().size;
        if (got > 0) {
            // The view points into chunk, which the next read overwrites, so a sink must copy what
            // it wants to keep.
            auto w = co_await sink->Write(std::string_view(chunk.data(), got));
            if (!w) co_return fail(w.error());
        }
        // The sink may wait in Write, and a stop arriving then might end no operation of this
        // function.
        auto stop = co_await cancelled();
        if (stop) co_return fail("fetch cancelled");
    }
    co_return Hop{status, ""};
}

// Collects the body without a limit of its own; the parser's body_limit bounds its size.
class StringSink final : public BodySink {
public:
    Task<Result<void>> Begin(std::optional<std::uint64_t>) override { co_return Result<void>{}; }
    Task<Result<void>> Write(std::string_view chunk) override {
        body.append(chunk);
        co_return Result<void>{};
    }
    std::string body;
};

} // namespace

Task<bool> cancelled() {
    auto st = co_await asio::this_coro::cancellation_state;
    co_return st.cancelled() != asio::cancellation_type::none;
}

Task<Result<Response>> Get(std::string url, Options opts, BodySink* sink) {
    // Loaded even for an http URL, because a redirect may lead to https.
    if (!opts.tls) {
        auto sys = pxy::systemRootsContext();
        if (!sys) co_return fail(sys.error());
        opts.tls = *sys;
    }
    Deadline end = opts.deadline == noDeadline ? never : opts.deadline;
    if (opts.limits.total.count() > 0)
        end = std::min(end, Clock::now() + std::chrono::duration_cast<Clock::duration>(opts.limits.total));
    // The hop count is tested after a response asks for another request. With maxRedirects 2, hops
    // 0, 1 and 2 are fetched, and a redirect answered at hop 2 is the error.
    for (int hop = 0;; ++hop) {
        // Parsing every URL anew applies httpsOnly to redirect targets too.
        auto target = parseTarget(url, opts.httpsOnly);
        if (!target) co_return fail(target.error());
        auto fetch = fetchOnce(*target, &opts, end, sink);
        auto r = co_await std::move(fetch);
        if (!r) co_return fail(r.error());
        if (r->location.empty()) co_return Response{r->status};
        if (hop >= opts.limits.maxRedirects)
            co_return fail(fmt::format("stopped after {} redirects", opts.limits.maxRedirects));
        auto base = urls::parse_uri(url);
        auto ref = urls::parse_uri_reference(r->location);
        urls::url next;
        if (!base || !ref || !urls::resolve(*base, *ref, next))
            co_return fail(fmt::format("invalid redirect location \"{}\"", r->location));
        url = std::string(next.buffer());
    }
}

// The sink lives in this frame until Get is done. After an error the part of the body already
// collected is discarded.
Task<Result<StringResponse>> GetString(std::string url, Options opts) {
    StringSink sink;
    auto get = Get(std::move(url), std::move(opts), &sink);
    auto r = co_await std::move(get);
    if (!r) co_return fail(r.error());
    co_return StringResponse{r->status, std::move(sink.body)};
}

} // namespace tavro::fetch
