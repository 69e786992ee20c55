// Client-side tunnels: what the agent holds for one binding at the tunnel
// server, and from which it accepts the proxied connections of that binding.
#pragma once

#include "lib/base/async.h"
#include "lib/base/forwarding_conn.h"
#include "lib/base/sync.h"
#include "lib/tunnel/netutil/conn.h"
#include "lib/tunnel/proto/msg.h"

#include <memory>
#include <string>
#include <string_view>

namespace tavro::client {

// The binding as the server granted it at the first bind.
struct RemoteBindConfig {
    std::string URL;
    std::string Proto;
    proto::BindOpts Opts;
    proto::bj::value Extra;

    // As a network address: "tcp", and the host (and port, if any) of URL; a
    // URL that cannot be parsed is its own text.
    std::string Network() const { return "tcp"; }
    std::string String() const;
    tavro::Addr addr() const { return {Network(), String()}; }
};

class Tunnel {
public:
    virtual ~Tunnel() = default;
    // The next proxied connection; "Tunnel closed" once the tunnel is closed.
    virtual Task<Result<netutil::ConnPtr>> Accept() = 0;
    virtual tavro::Addr Addr() const = 0;
    // Releases the binding at the server. The first call returns the result of
    // the release (the tunnel is closed locally in any case); later calls
    // succeed.
    virtual Task<Result<void>> Close() = 0;
    virtual client::RemoteBindConfig RemoteBindConfig() const = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// The public client's address of a proxied connection from the header's
// "ClientAddr": "203.0.113.9:4000" as it is; a host that is not an IP address
// gives an empty host, a port that is not a number port 0, and text that is
// not host and port at all "0.0.0.0:0".
tavro::Addr proxyClientAddr(std::string_view clientAddr);

// A proxied connection that reports the public client as its remote address.
class proxyConn final : public ForwardingConn<netutil::Conn, netutil::Conn> {
public:
    proxyConn(netutil::ConnPtr c, tavro::Addr addr) : ForwardingConn(std::move(c)), addr_(std::move(addr)) {}

    tavro::Addr RemoteAddr() const override { return addr_; }
    const log::Logger& Logger() const override { return lower_->Logger(); }
    std::string String() const override { return lower_->String(); }

private:
    tavro::Addr addr_;
};

struct sessionCore;

// A bound tunnel of the reconnecting session.
class tunnel final : public Tunnel {
public:
    tunnel(Executor ex, std::shared_ptr<sessionCore> sess, proto::BindResp resp,
           std::shared_ptr<proto::BindExtra> extra);

    Task<Result<netutil::ConnPtr>> Accept() override;
    tavro::Addr Addr() const override { return RemoteBindConfig().addr(); }
    Task<Result<void>> Close() override;
    client::RemoteBindConfig RemoteBindConfig() const override;

    // Hands c to a caller of Accept, waiting for one, unless the tunnel is
    // shutting (c is then closed).
    Task<void> deliver(netutil::ConnPtr c);

    const proto::BindResp& bindResp() const { return bindResp_; }
    const std::shared_ptr<proto::BindExtra>& bindExtra() const { return bindExtra_; }
    bool shutting() const { return shut_.shutting; }

private:
    Task<Result<void>> unlisten();

    std::shared_ptr<sessionCore> sess_;
    proto::BindResp bindResp_;
    std::shared_ptr<proto::BindExtra> bindExtra_;
    Chan<netutil::ConnPtr> accept_;
    struct {
        bool shutting = false;
        AsyncRWLock mu;
        bool once = false;
    } shut_;
};

} // namespace tavro::client
