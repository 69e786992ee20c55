/*
 * Opens a TCP connection to a host:port, racing IPv4 against IPv6 when both are on offer.
 * dialLocal turns the text into endpoints, by itself for an address literal with a numeric port
 * and through the resolver otherwise; dialEndpoints splits them by family and spawns a dialSerial
 * for each family present. The racers report through a shared raceState, where the first
 * connection received wins and the other racer is made to stop.
 */
#include "tavro/tunnel/local_dial.h"

#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"

#include <cctype>
#include <charconv>
#include <fmt/format.h>
#include <memory>
#include <optional>

namespace tavro {

namespace {

std::string lowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

// Held by shared_ptr because the losing racer may still be running after dialEndpoints has
// returned. Each racer sends one result, so room for two is enough. There is no lock: the racers
// and dialEndpoints must not run at the same time.
struct raceState {
    explicit raceState(const Executor& ex) : results(ex, 2), fallbackTimer(ex) {}

    Chan<std::pair<bool, Result<ConnPtr>>> results; // (primary?, outcome)
    asio::steady_timer fallbackTimer;
    // The sockets of attempts in progress, so the winner can abandon them.
    asio::ip::tcp::socket* inFlight[2] = {nullptr, nullptr};
    bool done = false;
};

// Tries eps one after another; reports the first connection or the first
// error.
Task<void> dialSerial(std::shared_ptr<raceState> st, std::vector<asio::ip::tcp::endpoint> eps, bool primary) {
    auto ex = co_await asio::this_coro::executor;
    if (!primary) {
        auto [ec] = co_await st->fallbackTimer.async_wait(nothrow);
        (void)ec; // cancelled early when the primaries have all failed
    }
    std::optional<Error> firstErr;
    for (const auto& ep : eps) {
        if (st->done) break;
        asio::ip::tcp::socket sock(ex);
        // Points at a local, so it has to be cleared before sock is moved or destroyed.
        st->inFlight[primary ? 0 : 1] = &sock;
        auto [ec] = co_await sock.async_connect(ep, nothrow);
        st->inFlight[primary ? 0 : 1] = nullptr;
        // A connect that finishes after the race is decided falls through, and sock closes when it
        // goes out of scope.
        if (!ec && !st->done) {
            ConnPtr c = std::make_shared<TcpConn>(std::move(sock));
            trySend(st->results, std::make_pair(primary, Result<ConnPtr>(std::move(c))));
            co_return;
        }
        if (ec && !firstErr)
            firstErr =
                Error(fmt::format("dial tcp {}: connect: {}", endpointText(ep), lowerFirst(ec.message())));
    }
    if (!firstErr) firstErr = Error("dial tcp: no address to dial");
    trySend(st->results, std::make_pair(primary, Result<ConnPtr>(std::unexpected(*firstErr))));
}

// Ends the fallback's wait, also one that has not begun yet.
void startFallbackNow(raceState& st) {
    // Moving the expiry cancels a pending wait and makes a later one finish at once; cancel()
    // alone would miss a wait not yet begun.
    st.fallbackTimer.expires_at(asio::steady_timer::time_point::min());
}

} // namespace

Task<Result<ConnPtr>> dialEndpoints(std::vector<asio::ip::tcp::endpoint> eps,
                                    std::chrono::milliseconds delay) {
    if (eps.empty()) co_return fail("dial tcp: no address to dial");
    auto ex = co_await asio::this_coro::executor;
    std::vector<asio::ip::tcp::endpoint> primaries, fallbacks;
    bool firstV6 = eps.front().address().is_v6();
    for (auto& ep : eps)
        (ep.address().is_v6() == firstV6 ? primaries : fallbacks).push_back(ep);

    auto st = std::make_shared<raceState>(ex);
    int racers = 1;
    spawn(ex, dialSerial(st, std::move(primaries), true), "local dial");
    if (!fallbacks.empty()) {
        racers = 2;
        // Set before the spawn; a timer without an expiry would let the fallback start at once.
        st->fallbackTimer.expires_after(delay);
        spawn(ex, dialSerial(st, std::move(fallbacks), false), "local dial fallback");
    }

    std::optional<Error> primaryErr, fallbackErr;
    for (int i = 0; i < racers; i++) {
        auto r = co_await recv(st->results);
        if (!r) break;
        auto& [primary, res] = *r;
        if (res) {
            // done comes first, so that a racer woken by the timer or the close stops instead of
            // trying its next address.
            st->done = true;
            startFallbackNow(*st);
            for (auto* s : st->inFlight) {
                error_code ec;
                if (s) s->close(ec);
            }
            co_return std::move(*res);
        }
        if (primary) {
            primaryErr = res.error();
            startFallbackNow(*st); // no reason to wait any longer
        } else {
            fallbackErr = res.error();
        }
    }
    // The primary's error is reported even when the fallback failed first.
    if (primaryErr) co_return fail(*primaryErr);
    if (fallbackErr) co_return fail(*fallbackErr);
    co_return fail("dial tcp: no address to dial");
}

Task<Result<ConnPtr>> dialLocal(std::string hostPort, std::chrono::milliseconds delay) {
    auto hp = splitHostPort(hostPort);
    if (!hp) co_return fail(fmt::format("dial tcp {}: {}", hostPort, hp.error().message()));
    // An address literal needs no resolver (and no hop to its thread).
    error_code aec;
    auto ip = asio::ip::make_address(hp->host, aec);
    unsigned port = 0;
    auto [end, perr] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    // A port that is a name such as "http", has trailing characters or exceeds 65535 fails this
    // test and is left to the resolver, even with an address literal.
    if (!aec && perr == std::errc() && end == hp->port.data() + hp->port.size() && port <= 65535) {
        std::vector<asio::ip::tcp::endpoint> one{{ip, static_cast<unsigned short>(port)}};
        auto r = co_await dialEndpoints(std::move(one), delay);
        co_return r;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver res(ex);
    auto [ec, results] = co_await res.async_resolve(hp->host, hp->port, nothrow);
    if (ec) co_return fail(fmt::format("dial tcp: lookup {}: {}", hp->host, lowerFirst(ec.message())));
    std::vector<asio::ip::tcp::endpoint> eps;
    for (const auto& e : results)
        eps.push_back(e.endpoint());
    auto r = co_await dialEndpoints(std::move(eps), delay);
    co_return r;
}

} // namespace tavro
