// A scripted agent: the client side of the tunnel protocol reduced to what
// tests and the probe program need (connect, Auth, Bind, Unbind, accept the
// proxied streams). It answers the server's heartbeats like a real agent.
#pragma once

#include "lib/base/async.h"
#include "lib/tls/tls_conn.h"
#include "lib/tunnel/proto/msg.h"
#include "mux/heartbeat.h"

#include <memory>
#include <string>

namespace tavro::tavrod {

struct ProxiedConn {
    proto::ProxyHeader header;
    mux::StreamType type = 0;
    ConnPtr conn; // positioned at the public connection's first byte
};

struct TestAgentConfig {
    std::string addr;       // the server's tunnel address
    std::string serverName; // checked against the certificate
    tls::SslContextPtr tls;
    bool offerGzip = false;
    mux::HeartbeatConfig heartbeat{};
    // Called with every heartbeat result (0 for a time-out).
    std::function<void(std::chrono::nanoseconds)> onBeat;
};

class TestAgent {
public:
    static Task<Result<std::shared_ptr<TestAgent>>> Connect(TestAgentConfig cfg);
    ~TestAgent();

    Task<Result<proto::AuthResp>> Auth(std::string clientId, proto::AuthExtra extra);
    Task<Result<proto::BindResp>> Bind(std::string protocol, proto::BindOpts opts, proto::BindExtra extra,
                                       std::string tunnelId);
    Task<Result<proto::UnbindResp>> Unbind(std::string tunnelId);
    // The next stream the server opened for a public connection.
    Task<Result<ProxiedConn>> Accept();

    void Close();
    // The application protocol the server selected.
    const std::string& alpn() const { return alpn_; }
    const mux::SessionPtr& session() const { return session_; }

private:
    TestAgent() = default;
    // Accepts every stream the server opens, so heartbeats are answered even
    // while nobody calls Accept.
    static Task<void> acceptLoop(std::shared_ptr<TestAgent> self);

    std::string alpn_;
    std::unique_ptr<Chan<mux::TypedStreamPtr>> accepted_;
    mux::SessionPtr session_;
    std::shared_ptr<mux::TypedStreamSession> typed_;
    std::unique_ptr<mux::Heartbeat> heartbeat_;
};

} // namespace tavro::tavrod
