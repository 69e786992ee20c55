#include "lib/pxy/http_proxy.h"

#include "lib/base/base64.h"
#include "lib/base/forwarding_conn.h"
#include "lib/pxy/conn_stream.h"
#include "lib/tls/tls_conn.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <fmt/format.h>

namespace tavro::pxy {

namespace http = boost::beast::http;

std::string basicAuth(std::string_view user, std::string_view password) {
    std::string plain = std::string(user) + ":" + std::string(password);
    return "Basic " + encodeBase64(plain);
}

namespace {

// A connection whose first bytes were already read from the one underneath
// (with the proxy's response head); they are handed out before any new read.
class bufferedConn final : public ForwardingConn<> {
public:
    bufferedConn(ConnPtr inner, std::string pending)
        : ForwardingConn(std::move(inner)), pending_(std::move(pending)) {}

    Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
        if (pos_ < pending_.size()) {
            std::size_t n = std::min(buf.size(), pending_.size() - pos_);
            std::memcpy(buf.data(), pending_.data() + pos_, n);
            pos_ += n;
            if (pos_ == pending_.size()) {
                pending_.clear();
                pending_.shrink_to_fit();
                pos_ = 0;
            }
            co_return n;
        }
        auto n = co_await lower_->Read(buf);
        co_return n;
    }

private:
    std::string pending_;
    std::size_t pos_ = 0;
};

} // namespace

httpProxyDialer::httpProxyDialer(boost::urls::url proxyURL, DialerPtr forward, ProxyOptions opts)
    : ProxyURL(std::move(proxyURL)), Dialer(std::move(forward)), opts_(std::move(opts)) {
    if (ProxyURL.has_userinfo()) ProxyAuth = basicAuth(ProxyURL.user(), ProxyURL.password());
    proxyHost_ = ProxyURL.host_address();
    bool tls = ProxyURL.scheme_id() == boost::urls::scheme::https;
    std::string port = ProxyURL.has_port() ? std::string(ProxyURL.port()) : std::string(tls ? "443" : "80");
    proxyAddr_ = joinHostPort(proxyHost_, port);
}

Task<Result<ConnPtr>> httpProxyDialer::Dial(std::string network, std::string address) {
    auto dial = Dialer->Dial(network, proxyAddr_);
    auto dialed = co_await std::move(dial);
    if (!dialed) co_return fail(dialed.error());
    ConnPtr conn = *dialed;
    Deadline deadline = opts_.timeout > Clock::duration::zero() ? Clock::now() + opts_.timeout : noDeadline;
    conn->SetDeadline(deadline);

    if (ProxyURL.scheme_id() == boost::urls::scheme::https) {
        if (!opts_.tls) {
            auto sys = systemRootsContext();
            if (!sys) {
                (void)conn->Close();
                co_return fail(sys.error());
            }
            opts_.tls = *sys;
        }
        // Proxies end their streams without close_notify often; CONNECT's
        // answer frames its own end.
        auto handshake = tls::dialTLS(conn, opts_.tls, {.ServerName = proxyHost_, .AllowTruncation = true});
        auto secured = co_await std::move(handshake);
        if (!secured) co_return fail(secured.error());
        conn = *secured;
    }

    std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n", address, address,
                                  proxyUserAgent);
    if (!ProxyAuth.empty()) req += fmt::format("Proxy-Authorization: {}\r\n", ProxyAuth);
    req += "\r\n";
    // A failed write shows when the response is read.
    asio::const_buffer out(req.data(), req.size());
    auto wrote = co_await conn->Write(out);
    (void)wrote;

    auto ex = co_await asio::this_coro::executor;
    ConnStream stream(ex, conn);
    boost::beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, nothrow);
    if (ec) {
        (void)conn->Close();
        if (stream.errors()->read) co_return fail(*stream.errors()->read);
        co_return fail(fmt::format("reading proxy response: {}", ec.message()));
    }
    const auto& head = parser.get();
    if (head.result_int() != 200) {
        (void)conn->Close();
        co_return fail(fmt::format("Non-200 response from proxy server: {} {}", head.result_int(),
                                   std::string_view(head.reason())));
    }
    conn->SetDeadline(noDeadline);
    if (buf.size() > 0) {
        auto data = buf.data();
        std::string rest(static_cast<const char*>(data.data()), data.size());
        co_return std::make_shared<bufferedConn>(conn, std::move(rest));
    }
    co_return conn;
}

} // namespace tavro::pxy
