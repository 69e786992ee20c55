// Tunnel definitions: what a tunnel forwards to, how the server exposes it and
// what the agent does with its traffic. The same keys come from the
// configuration file, the command line and the local API; parseTunnelConfig
// picks the kind by `proto`, and scrub checks a definition and fills its
// defaults before it may run.
#pragma once

#include "lib/base/error.h"
#include "lib/tunnel/proto/msg.h"
#include "tavro/config/tls.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <yaml-cpp/yaml.h>

namespace boost::json {
class value;
}

namespace tavro {

// The interface the tunnel session, the forwarding and the API use.
class tunnelConfig {
public:
    virtual ~tunnelConfig() = default;
    virtual std::string addr() const = 0;
    virtual std::string appProto() const = 0;
    virtual bool balance() const = 0;
    virtual bool inspect() const = 0;
    virtual std::string name() const = 0;
    virtual std::string protoName() const = 0;
    // Validates and completes the definition. inspectDBSize is the completed
    // configuration's inspect_db_size (positive, -1 or -2).
    virtual Result<void> scrub(std::string name, std::int64_t inspectDBSize) = 0;
    virtual std::int64_t speed() const = 0;
    // The options of the bind request.
    virtual proto::BindOpts tunnelOpts() const = 0;
};

// HTTP definitions: the Host header to send to the local service, empty to
// leave the request's own.
class httpHostHeader {
public:
    virtual ~httpHostHeader() = default;
    virtual std::string hostHeader() const = 0;
};

// TLS and pg definitions: the server settings for terminating TLS in the
// agent, or null when the traffic passes through encrypted. (Named
// tlsServerConfig because a member cannot share the name of the record
// tlsConfig.)
class hasTLSConfig {
public:
    virtual ~hasTLSConfig() = default;
    virtual tls::SslContextPtr tlsServerConfig() const = 0;
};

using TunnelConfigPtr = std::shared_ptr<tunnelConfig>;

// Groups of keys shared by the kinds.
struct CommonProto {
    std::string Name;
    std::string ProtoName;
    std::optional<bool> Inspect; // absent: the kind's default
    std::int64_t Speed = 0;
    std::string Addr;
    bool Balance = false;
};

struct NamedProto {
    std::string Subdomain;
    std::string Hostname;
};

struct TransportProto {
    std::string AppProto;
};

struct TLSProto {
    std::string Crt;
    std::string Key;
    std::string ClientCAs;
    tls::SslContextPtr TLSConfig; // built by the check from the three above
};

class tunnelBase : public tunnelConfig, public CommonProto {
public:
    std::string addr() const override { return Addr; }
    bool balance() const override { return Balance; }
    bool inspect() const override { return Inspect.value_or(false); }
    std::string name() const override { return Name; }
    std::string protoName() const override { return ProtoName; }
    std::int64_t speed() const override { return Speed; }
};

class httpConfig final : public tunnelBase, public NamedProto, public httpHostHeader {
public:
    std::string Auth; // "user:password" for basic authentication at the public endpoint
    std::string HostHeader;
    std::string BindTLS;

    std::string appProto() const override { return "http"; }
    Result<void> scrub(std::string name, std::int64_t inspectDBSize) override;
    proto::BindOpts tunnelOpts() const override;
    std::string hostHeader() const override { return resolvedHostHeader_; }

private:
    std::string resolvedHostHeader_;
};

class TCPConfig : public tunnelBase, public TransportProto {
public:
    std::string RemoteAddr; // a reserved public address, empty: the server picks

    std::string appProto() const override { return AppProto; }
    Result<void> scrub(std::string name, std::int64_t inspectDBSize) override;
    proto::BindOpts tunnelOpts() const override;
};

class tlsConfig final : public tunnelBase,
                        public NamedProto,
                        public TransportProto,
                        public TLSProto,
                        public hasTLSConfig {
public:
    std::string appProto() const override { return AppProto; }
    Result<void> scrub(std::string name, std::int64_t inspectDBSize) override;
    proto::BindOpts tunnelOpts() const override;
    tls::SslContextPtr tlsServerConfig() const override { return TLSConfig; }
};

// A TCP tunnel carrying PostgreSQL, optionally with TLS terminated in the
// agent.
class pgConfig final : public TCPConfig, public TLSProto, public hasTLSConfig {
public:
    Result<void> scrub(std::string name, std::int64_t inspectDBSize) override;
    tls::SslContextPtr tlsServerConfig() const override { return TLSConfig; }
};

// Picks the kind by the value's `proto` ("http", "tcp", "tls", "pg") and
// decodes the kind's keys; other keys are ignored.
Result<TunnelConfigPtr> parseTunnelConfig(const YAML::Node& value);

// The same for a JSON object, as the local API receives definitions.
Result<TunnelConfigPtr> parseTunnelConfig(const boost::json::value& value);

// The extra record of the bind request for a definition.
proto::BindExtra tunnelBindExtra(const tunnelConfig& t);

// Builds a definition's error message: the first %s is the tunnel's name in
// single quotes (nothing when the name is empty), the other arguments follow.
template <class... Args>
Error tunnelErrorf(std::string_view format, std::string_view name, const Args&... args);

} // namespace tavro

#include "tavro/config/tunnel_errorf.h"
