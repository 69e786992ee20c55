// One started tunnel: accepts the proxied connections the server sends for
// its binding and serves each in a task of its own, along the road of every
// public request: optional preludes (a PostgreSQL SSL request, TLS
// termination), optional Host rewriting, optional capture into the
// inspection store, the dial of the local address, then the join.
#pragma once

#include "lib/tunnel/client/tunnel.h"
#include "tavro/metrics/tunnel_metrics.h"
#include "tavro/tunnel/tunnel.h"

#include <memory>
#include <string>

namespace tavro {

class idQueue;

class proxyTunnel final : public tunnel, public std::enable_shared_from_this<proxyTunnel> {
public:
    proxyTunnel(client::TunnelPtr t, TunnelConfigPtr config, std::shared_ptr<tunnelSession> sess);

    Task<void> Handle(netutil::ConnPtr conn) override;
    Task<void> Play(std::string raw) override;
    Task<void> Run() override;
    tunnelState State() const override;
    Task<Result<void>> Stop() override;

    const std::shared_ptr<metrics::tunnelMetrics>& metrics() const { return metrics_; }

    // The local side to use when the local address cannot be reached: the
    // 502 page for HTTP definitions, nothing (an empty answer) otherwise.
    netutil::ConnPtr handleProxyDown(const netutil::ConnPtr& conn, const Error& err);

private:
    // Handle without the accounting around it.
    Task<void> serve(netutil::ConnPtr conn);
    // Each returns the connection the next step works on, or null when the
    // connection is to be given up (already logged).
    Task<netutil::ConnPtr> pgPrelude(netutil::ConnPtr conn);
    Task<netutil::ConnPtr> terminateTLS(netutil::ConnPtr conn);
    netutil::ConnPtr rewriteHost(netutil::ConnPtr conn);
    netutil::ConnPtr capture(const Executor& ex, netutil::ConnPtr conn, std::shared_ptr<idQueue> nextID);

    client::TunnelPtr tunnel_;
    TunnelConfigPtr config_;
    std::weak_ptr<tunnelSession> sess_;
    tunnelSession* sessRaw_;
    std::shared_ptr<metrics::tunnelMetrics> metrics_;
};

// The PostgreSQL protocol's request for TLS.
inline constexpr std::uint32_t pgSSLRequestCode = 80877103;
// Its request for GSSAPI encryption, which the agent declines.
inline constexpr std::uint32_t pgGSSENCRequestCode = 80877104;

} // namespace tavro
