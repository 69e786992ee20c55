// The tunnel protocol over one multiplexed session, that is over one
// connection to the tunnel server: authenticate, bind and unbind, hand out
// the proxied connections the server opens, and keep the connection alive
// with a heartbeat that closes the session when the server stops answering.
// A raw session never reconnects; when its connection dies it is finished.
#pragma once

#include "lib/tunnel/netutil/conn.h"
#include "lib/tunnel/proto/msg.h"
#include "log/log.h"
#include "mux/heartbeat.h"

#include <chrono>
#include <memory>
#include <string>

namespace tavro::client {

class RawSession : public std::enable_shared_from_this<RawSession> {
    struct Private {};

public:
    explicit RawSession(Private);
    // Closes the session if nobody did.
    ~RawSession();
    RawSession(const RawSession&) = delete;
    RawSession& operator=(const RawSession&) = delete;

    // Sends Auth with version ["2"]. A refusal is not an error here: the
    // caller reads the response's Error.
    Task<Result<proto::AuthResp>> Auth(std::string clientId, proto::AuthExtra extra);
    // Sends Bind for tunnel id (empty for a new tunnel). A response without
    // Error gets its options typed by its protocol.
    Task<Result<proto::BindResp>> Listen(std::string protocol, proto::BindOpts opts, proto::BindExtra extra,
                                         std::string id);
    Task<Result<proto::UnbindResp>> Unlisten(std::string id);
    // The next stream the server opened that is not a heartbeat stream, as a
    // logged connection. An error means the session is finished.
    Task<Result<netutil::ConnPtr>> Accept();
    // Closes the heartbeat and the multiplexed session.
    Result<void> Close();

    // The client id the server assigned (empty before an authentication).
    const std::string& Id() const { return id_; }
    const log::Logger& Logger() const { return log_; }

    // The heartbeat's report: a completed beat's latency, or zero when the
    // server stopped answering (the session is then closed).
    void onHeartbeat(std::chrono::nanoseconds latency);

    friend std::shared_ptr<RawSession> NewRawSession(mux::SessionPtr session, mux::HeartbeatConfig heartbeat);

private:
    template <class Resp, class Req> Task<Result<Resp>> rpc(proto::ReqType type, Req req);

    std::shared_ptr<mux::Heartbeat> hb_;
    std::string id_;
    log::Logger base_; // "obj" and "id"
    log::Logger log_;  // base_, and "clientid" once known
};
using RawSessionPtr = std::shared_ptr<RawSession>;

// Wraps session in the typed layer and a heartbeat (heartbeat.Type is always
// the heartbeat stream type) and starts the heartbeat.
RawSessionPtr NewRawSession(mux::SessionPtr session, mux::HeartbeatConfig heartbeat = {});

} // namespace tavro::client
