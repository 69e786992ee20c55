/*
 * Reaches a target by way of a proxy: Dial has the forward dialer connect to the proxy's own
 * address, runs the handshake on that connection and returns the same connection for the caller's
 * traffic. The handshake goes in lockstep, each request written before its reply is read: greeting
 * and method choice, credentials if the proxy asks for them, then the connect request. Replies are
 * read at their exact lengths, so the first byte left on the connection belongs to the target.
 */
#include "lib/pxy/socks5.h"

#include "lib/base/tcp_conn.h"

#include <array>
#include <charconv>
#include <fmt/format.h>

namespace tavro::pxy {

namespace {

constexpr std::uint8_t socksVersion = 5;
constexpr std::uint8_t authNone = 0x00, authUserPass = 0x02, authNoAcceptable = 0xff;
constexpr std::uint8_t cmdConnect = 0x01;
constexpr std::uint8_t atypIPv4 = 0x01, atypDomain = 0x03, atypIPv6 = 0x04;

std::string replyText(std::uint8_t code) {
    switch (code) {
    case 1:
        return "general SOCKS server failure";
    case 2:
        return "connection not allowed by ruleset";
    case 3:
        return "network unreachable";
    case 4:
        return "host unreachable";
    case 5:
        return "connection refused";
    case 6:
        return "TTL expired";
    case 7:
        return "command not supported";
    case 8:
        return "address type not supported";
    default:
        return fmt::format("unknown code: {}", code);
    }
}

// Takes the bytes by value so that they live in the coroutine frame while Write is suspended; out
// only points into them.
Task<Result<void>> writeAll(Conn& c, std::string bytes) {
    asio::const_buffer out(bytes.data(), bytes.size());
    auto w = co_await c.Write(out);
    if (!w) co_return fail(w.error());
    co_return Result<void>{};
}

} // namespace

socks5Dialer::socks5Dialer(std::string proxyAddr, std::optional<socks5Auth> auth, DialerPtr forward,
                           ProxyOptions opts)
    : proxyAddr_(std::move(proxyAddr)), auth_(std::move(auth)), forward_(std::move(forward)),
      opts_(std::move(opts)) {}

Task<Result<ConnPtr>> socks5Dialer::Dial(std::string network, std::string address) {
    // The network goes on to the forward dialer and so governs the hop to the proxy; the connect
    // request carries no such field.
    if (network != "tcp" && network != "tcp4" && network != "tcp6")
        co_return fail(
            fmt::format("socks connect {} {}->{}: network not implemented", network, proxyAddr_, address));
    auto dial = forward_->Dial(network, proxyAddr_);
    auto dialed = co_await std::move(dial);
    if (!dialed) co_return fail(dialed.error());
    ConnPtr conn = *dialed;
    // One deadline covers the whole handshake and starts only after the proxy has been reached. A
    // timeout of zero or less means no deadline.
    Deadline deadline = opts_.timeout > Clock::duration::zero() ? Clock::now() + opts_.timeout : noDeadline;
    conn->SetDeadline(deadline);
    auto shake = handshake(*conn, network, address);
    auto done = co_await std::move(shake);
    // The result of Close is dropped so that the caller gets the handshake's error.
    if (!done) {
        (void)conn->Close();
        co_return fail(
            done.error().wrap(fmt::format("socks connect {} {}->{}", network, proxyAddr_, address)));
    }
    // Without this the handshake's deadline would later cut off the caller's own reads and writes.
    conn->SetDeadline(noDeadline);
    co_return conn;
}

// A bad port or bad credentials are refused before the first byte is sent. Errors leave here bare;
// Dial adds the addresses and closes the connection.
Task<Result<void>> socks5Dialer::handshake(Conn& c, std::string network, std::string address) {
    auto hp = splitHostPort(address);
    if (!hp) co_return fail(hp.error());
    unsigned long port = 0;
    auto [ptr, perr] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    // from_chars stops at the first non-digit, so "80x" yields 80 with ptr short of the end and is
    // refused; "70000" parses but exceeds 65535.
    if (hp->port.empty() || perr != std::errc() || ptr != hp->port.data() + hp->port.size() || port > 65535)
        co_return fail(fmt::format("invalid port \"{}\"", hp->port));
    // Each length travels in a single byte, hence 255. An empty password is allowed, an empty user
    // name is not.
    if (auth_ && (auth_->User.empty() || auth_->User.size() > 255 || auth_->Password.size() > 255))
        co_return fail("invalid username/password");

    // Greeting: offer no authentication, and user/password when we have
    // credentials; the proxy picks.
    std::string hello{static_cast<char>(socksVersion)};
    if (auth_) {
        hello += static_cast<char>(2);
        hello += static_cast<char>(authNone);
        hello += static_cast<char>(authUserPass);
    } else {
        hello += static_cast<char>(1);
        hello += static_cast<char>(authNone);
    }
    auto sent = co_await writeAll(c, std::move(hello));
    if (!sent) co_return fail(sent.error());
    std::array<std::uint8_t, 2> choice{};
    auto got = co_await ReadFull(c, asio::buffer(choice));
    if (!got) co_return fail(got.error());
    if (choice[0] != socksVersion) co_return fail(fmt::format("unexpected protocol version {}", choice[0]));
    if (choice[1] == authNoAcceptable) co_return fail("no acceptable authentication methods");
    // With credentials offered the proxy may still pick no authentication, and then they are not
    // sent. A proxy that picks user/password without having been offered it ends in the
    // unsupported method error below.
    if (choice[1] == authUserPass && auth_) {
        // This exchange has its own version number, 1. User "ab" with password "xyz" is sent as 01
        // 02 'a' 'b' 03 'x' 'y' 'z'.
        std::string req{static_cast<char>(1)};
        req += static_cast<char>(auth_->User.size());
        req += auth_->User;
        req += static_cast<char>(auth_->Password.size());
        req += auth_->Password;
        auto sentAuth = co_await writeAll(c, std::move(req));
        if (!sentAuth) co_return fail(sentAuth.error());
        std::array<std::uint8_t, 2> status{};
        auto gotStatus = co_await ReadFull(c, asio::buffer(status));
        if (!gotStatus) co_return fail(gotStatus.error());
        if (status[1] != 0) co_return fail("username/password authentication failed");
    } else if (choice[1] != authNone) {
        co_return fail(fmt::format("unsupported authentication method {}", choice[1]));
    }

    std::string req{static_cast<char>(socksVersion), static_cast<char>(cmdConnect), 0};
    error_code lit;
    // Only literals parse here; for anything else lit is set and the host goes out as text.
    auto ip = asio::ip::make_address(hp->host, lit);
    if (!lit && ip.is_v4()) {
        req += static_cast<char>(atypIPv4);
        auto b = ip.to_v4().to_bytes();
        req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else if (!lit) {
        req += static_cast<char>(atypIPv6);
        auto b = ip.to_v6().to_bytes();
        req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
        if (hp->host.empty() || hp->host.size() > 255) co_return fail("host name too long or empty");
        req += static_cast<char>(atypDomain);
        req += static_cast<char>(hp->host.size());
        req += hp->host;
    }
    // High byte first: port 443 is 0x01bb and goes out as 01 bb.
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xff);
    auto sentReq = co_await writeAll(c, std::move(req));
    if (!sentReq) co_return fail(sentReq.error());

    std::array<std::uint8_t, 4> head{};
    auto gotHead = co_await ReadFull(c, asio::buffer(head));
    if (!gotHead) co_return fail(gotHead.error());
    if (head[0] != socksVersion) co_return fail(fmt::format("unexpected protocol version {}", head[0]));
    if (head[1] != 0) co_return fail(replyText(head[1]));
    // The bound address the proxy reports is read and dropped.
    std::size_t addrLen = 0;
    // The address must be consumed although it is unused, or its bytes would reach the caller as
    // the target's first data.
    if (head[3] == atypIPv4) {
        addrLen = 4;
    } else if (head[3] == atypIPv6) {
        addrLen = 16;
    } else if (head[3] == atypDomain) {
        std::array<std::uint8_t, 1> len{};
        auto gotLen = co_await ReadFull(c, asio::buffer(len));
        if (!gotLen) co_return fail(gotLen.error());
        addrLen = len[0];
    } else {
        co_return fail(fmt::format("unknown address type {}", head[3]));
    }
    // Room for the longest domain, 255 bytes, plus the two port bytes; an IPv4 reply reads 4 + 2 =
    // 6 of them.
    std::array<std::uint8_t, 255 + 2> bound{};
    auto gotBound = co_await ReadFull(c, asio::buffer(bound.data(), addrLen + 2));
    if (!gotBound) co_return fail(gotBound.error());
    co_return Result<void>{};
}

} // namespace tavro::pxy
