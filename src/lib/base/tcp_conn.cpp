/*
 * Carries byte streams over TCP sockets and turns address text into listeners and connections.
 * Dialling and accepting both end by moving a connected socket into a TcpConn. Its reads and
 * writes check closed_ first, then await the socket directly or go through withDeadline when a
 * limit is set. Socket errors there are translated by fromAsio, while dialling and listening put
 * the address into their messages. The closed flag and the deadlines are plain members without a
 * lock, so calls on one connection must not run in parallel on several threads.
 */
#include "lib/base/tcp_conn.h"

#include "lib/base/async.h"

#include <fmt/format.h>

namespace tavro {

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
    return fmt::format("{}:{}", a.to_string(), ep.port());
}

Error fromAsio(const error_code& ec) {
    if (ec == asio::error::eof) return Error(ErrEOF);
    // Closing a socket completes its pending operations with this code, so a read interrupted by
    // Close reports ErrClosed.
    if (ec == asio::error::operation_aborted) return Error(ErrClosed);
    if (ec == asio::error::bad_descriptor) return Error(ErrClosed);
    return Error(ec.message());
}

// Both addresses are captured here, so they can still be reported once the socket is closed.
// Failures are tolerated: if the peer has already gone, remote_endpoint fails and remote_ keeps
// its default value.
TcpConn::TcpConn(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {
    error_code ec;
    sock_.set_option(asio::ip::tcp::no_delay(true), ec);
    auto l = sock_.local_endpoint(ec);
    if (!ec) local_ = {"tcp", endpointText(l)};
    auto r = sock_.remote_endpoint(ec);
    if (!ec) remote_ = {"tcp", endpointText(r)};
}

// Takes a callable that starts the operation, not a started one, so a deadline that has already
// passed fails without touching the socket. Two layers of failure come back: withTimeout's own
// error, and inside its value the socket's error code. Either way the byte count is dropped, so a
// caller cannot tell how much of a failed write went out.
template <class Op> Task<Result<std::size_t>> TcpConn::withDeadline(Deadline d, Op op) {
    if (d == noDeadline) {
        auto [ec, n] = co_await op();
        if (ec) co_return fail(fromAsio(ec));
        co_return n;
    }
    if (Clock::now() >= d) co_return fail(ErrTimeout);
    auto r = co_await withTimeout(op(), d);
    if (!r) co_return fail(r.error());
    auto [ec, n] = *r;
    if (ec) co_return fail(fromAsio(ec));
    co_return n;
}

Task<Result<std::size_t>> TcpConn::Read(asio::mutable_buffer buf) {
    if (closed_) co_return fail(ErrClosed);
    // An empty buffer succeeds with 0 even when the read deadline has passed, since the deadline
    // is looked at only below.
    if (buf.size() == 0) co_return 0;
    // Without a deadline the read needs no coroutine of its own.
    if (readDeadline_ == noDeadline) {
        auto [ec, n] = co_await sock_.asyncReadSome(buf, nothrow);
        if (ec) co_return fail(fromAsio(ec));
        co_return n;
    }
    // The deadline is passed by value, so changing it during this read affects only later reads.
    // Capturing by reference works because this frame, which holds buf, stays suspended until the
    // inner await ends.
    co_return co_await withDeadline(readDeadline_, [&] { return sock_.asyncReadSome(buf, nothrow); });
}

namespace {
// async_write's default condition hands the kernel at most 64 KiB per system
// call; large frames and batches go out in fewer calls with a larger step.
std::size_t largeSteps(const error_code& ec, std::size_t) {
    // The result is the most bytes the next step may transfer, here 4 * 1048576 = 4194304; 0 ends
    // the write, which is how an error stops it.
    return ec ? 0 : std::size_t{4} << 20;
}
} // namespace

Task<Result<std::size_t>> TcpConn::Write(asio::const_buffer buf) {
    if (closed_) co_return fail(ErrClosed);
    if (writeDeadline_ == noDeadline) {
        auto [ec, n] = co_await asio::async_write(sock_, buf, largeSteps, nothrow);
        if (ec) co_return fail(fromAsio(ec));
        co_return n;
    }
    co_return co_await withDeadline(writeDeadline_,
                                    [&] { return asio::async_write(sock_, buf, largeSteps, nothrow); });
}

Task<Result<std::size_t>> TcpConn::Writev(std::span<const asio::const_buffer> bufs) {
    if (closed_) co_return fail(ErrClosed);
    if (writeDeadline_ == noDeadline) {
        auto [ec, n] = co_await asio::async_write(sock_, bufs, largeSteps, nothrow);
        if (ec) co_return fail(fromAsio(ec));
        co_return n;
    }
    co_return co_await withDeadline(writeDeadline_,
                                    [&] { return asio::async_write(sock_, bufs, largeSteps, nothrow); });
}

// Ends only the sending side and leaves closed_ unset, so Read can still take what the peer sends.
Task<Result<void>> TcpConn::CloseWrite() {
    if (closed_) co_return fail(ErrClosed);
    error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return fail(fromAsio(ec));
    co_return Result<void>{};
}

Result<void> TcpConn::Close() {
    if (closed_) return fail(ErrClosed);
    // Set before the socket is closed, so a second Close returns ErrClosed even if this one
    // reports an error.
    closed_ = true;
    error_code ec;
    sock_.close(ec);
    if (ec) return fail(fromAsio(ec));
    return {};
}

Result<HostPort> splitHostPort(std::string_view hp) {
    if (!hp.empty() && hp.front() == '[') {
        auto close = hp.find(']');
        if (close == std::string_view::npos)
            return fail(fmt::format("address {}: missing ']' in address", hp));
        // For "[::1]:80" the bracket is at 4, so the host is the 3 characters "::1" and the rest
        // is ":80", giving port "80".
        HostPort out{std::string(hp.substr(1, close - 1)), ""};
        auto rest = hp.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return fail(fmt::format("address {}: unexpected text after ']'", hp));
            out.port = std::string(rest.substr(1));
        }
        return out;
    }
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return HostPort{std::string(hp), ""};
    // The first and last colon must be the same one. A bare "::1" has them at 0 and 1 and is
    // refused, as host and port could not be told apart.
    if (hp.find(':') != colon) return fail(fmt::format("address {}: too many colons in address", hp));
    return HostPort{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

Task<Result<ConnPtr>> dialTcp(std::string hostPort) {
    auto hp = splitHostPort(hostPort);
    if (!hp) co_return fail(hp.error());
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver res(ex);
    auto [rec, eps] = co_await res.async_resolve(hp->host, hp->port, nothrow);
    if (rec) co_return fail(fmt::format("dial tcp {}: {}", hostPort, rec.message()));
    asio::ip::tcp::socket sock(ex);
    // Tries the resolved endpoints in turn until one connects, so a name with several addresses
    // fails only when none of them answers.
    auto [cec, ep] = co_await asio::async_connect(sock, eps, nothrow);
    if (cec) co_return fail(fmt::format("dial tcp {}: {}", hostPort, cec.message()));
    co_return std::make_shared<TcpConn>(std::move(sock));
}

Result<asio::ip::tcp::acceptor> listenTcp(const Executor& ex, const std::string& addr) {
    auto hp = splitHostPort(addr);
    if (!hp) return fail(hp.error());
    error_code ec;
    if (hp->host == "localhost") hp->host = "127.0.0.1";
    // ec is still clear when the host is empty, as only make_address writes to it. Names other
    // than "localhost" are not resolved here and fail as non-addresses.
    auto ip = hp->host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                               : asio::ip::make_address(hp->host, ec);
    if (ec) return fail(fmt::format("listen tcp {}: lookup {}: not an IP address", addr, hp->host));
    char* end = nullptr;
    unsigned long port = std::strtoul(hp->port.c_str(), &end, 10);
    // An overflowing number makes strtoul return its maximum, which the range check refuses. Port
    // 0 passes and lets the system pick a free port.
    if (hp->port.empty() || *end != '\0' || port > 65535)
        return fail(fmt::format("listen tcp {}: invalid port", addr));
    asio::ip::tcp::endpoint ep(ip, static_cast<unsigned short>(port));
    asio::ip::tcp::acceptor acc(ex);
    acc.open(ep.protocol(), ec);
    // The option must be set before bind to have an effect on it. Each step runs only if the
    // previous one succeeded, so ec keeps the first failure for the message.
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (ec) return fail(fmt::format("listen tcp {}: bind: {}", addr, ec.message()));
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("listen tcp {}: listen: {}", addr, ec.message()));
    return acc;
}

// The coroutine holds its own reference to the acceptor, so the acceptor outlives the pending
// accept; the owner stops the loop by closing it.
Task<void> acceptTcp(std::shared_ptr<asio::ip::tcp::acceptor> acc, std::function<void(ConnPtr)> onConn,
                     std::function<void(const Error&)> onFailure) {
    for (;;) {
        auto [ec, sock] = co_await acc->async_accept(nothrow);
        if (ec) {
            // These cases mean the acceptor was closed or the accept cancelled: the loop ends
            // quietly, without calling onFailure.
            if (!acc->is_open() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                break;
            if (onFailure) onFailure(fromAsio(ec));
            co_await sleepFor(std::chrono::milliseconds(50));
            continue;
        }
        onConn(std::make_shared<TcpConn>(std::move(sock)));
    }
}

} // namespace tavro
