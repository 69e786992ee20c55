// The control messages between agent and tunnel server, their option and
// extra records, and the header of every proxied stream. Member order is wire
// order; every member is always written.
#pragma once

#include "lib/tunnel/proto/json.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tavro::proto {

// Request types, carried as the stream type of the stream a request opens.
using ReqType = std::uint32_t;
inline constexpr ReqType AuthReq = 0;
inline constexpr ReqType BindReq = 1;
inline constexpr ReqType UnbindReq = 2;

// Options of a bind, one record per protocol ("Opts").
struct HTTPOptions {
    std::string Hostname;
    std::string Auth;
    std::string Subdomain;
    bool operator==(const HTTPOptions&) const = default;
};
TAVRO_PROTO_RECORD(HTTPOptions, Hostname, Auth, Subdomain)

struct TCPOptions {
    std::string Addr;
    bool operator==(const TCPOptions&) const = default;
};
TAVRO_PROTO_RECORD(TCPOptions, Addr)

struct TLSOptions {
    std::string Hostname;
    std::string Subdomain;
    bool operator==(const TLSOptions&) const = default;
};
TAVRO_PROTO_RECORD(TLSOptions, Hostname, Subdomain)

struct SSHOptions {
    std::string Hostname;
    std::string Username;
    std::string Password;
    bool operator==(const SSHOptions&) const = default;
};
TAVRO_PROTO_RECORD(SSHOptions, Hostname, Username, Password)

// The open-ended "Opts" member: the value as received (null when absent) until
// UnpackProtoOpts types it, or a typed record when the agent sends it.
using BindOpts = std::variant<bj::value, HTTPOptions, TCPOptions, TLSOptions, SSHOptions>;

// What the agent adds to its messages ("Extra").
struct AuthExtra {
    std::string OS;
    std::string Arch;
    std::string Authtoken;
    std::string Version;
    std::string Hostname;
    std::string UserAgent;
    std::string Metadata;
    std::string Cookie;
    bool operator==(const AuthExtra&) const = default;
};
TAVRO_PROTO_RECORD(AuthExtra, OS, Arch, Authtoken, Version, Hostname, UserAgent, Metadata, Cookie)

struct AuthRespExtra {
    std::string Version;
    std::string Cookie;
    std::string AccountName;
    std::string PlanName;
    bool operator==(const AuthRespExtra&) const = default;
};
TAVRO_PROTO_RECORD(AuthRespExtra, Version, Cookie, AccountName, PlanName)

struct BindExtra {
    bool Balance = false;
    std::string Token;
    bool operator==(const BindExtra&) const = default;
};
TAVRO_PROTO_RECORD(BindExtra, Balance, Token)

struct BindRespExtra {
    std::string Token;
    bool operator==(const BindRespExtra&) const = default;
};
TAVRO_PROTO_RECORD(BindRespExtra, Token)

struct Auth {
    std::vector<std::string> Version{"2"};
    std::string ClientId;
    AuthExtra Extra;
    bool operator==(const Auth&) const = default;
};
TAVRO_PROTO_RECORD(Auth, Version, ClientId, Extra)

// Extra is open-ended on responses; Unpack turns it into AuthRespExtra.
struct AuthResp {
    std::string Version;
    std::string ClientId;
    std::string Error;
    bj::value Extra;
    bool operator==(const AuthResp&) const = default;
};
TAVRO_PROTO_RECORD(AuthResp, Version, ClientId, Error, Extra)

// Id is local to the agent; the tunnel id travels as ClientId under "Id".
struct Bind {
    std::string Id;
    std::string ClientId;
    std::string Proto;
    BindOpts Opts;
    BindExtra Extra;
    bool operator==(const Bind&) const = default;
};
TAVRO_PROTO_RECORD(Bind, Id, ClientId, Proto, Opts, Extra)
template <> inline constexpr bool clientIdAsId<Bind> = true;

struct BindResp {
    std::string ClientId;
    std::string URL;
    std::string Proto;
    BindOpts Opts;
    std::string Error;
    bj::value Extra;
    bool operator==(const BindResp&) const = default;
};
TAVRO_PROTO_RECORD(BindResp, ClientId, URL, Proto, Opts, Error, Extra)
template <> inline constexpr bool clientIdAsId<BindResp> = true;

struct Unbind {
    std::string Id;
    std::string ClientId;
    bj::value Extra;
    bool operator==(const Unbind&) const = default;
};
TAVRO_PROTO_RECORD(Unbind, Id, ClientId, Extra)
template <> inline constexpr bool clientIdAsId<Unbind> = true;

struct UnbindResp {
    std::string Error;
    bj::value Extra;
    bool operator==(const UnbindResp&) const = default;
};
TAVRO_PROTO_RECORD(UnbindResp, Error, Extra)

// At the start of every stream the server opens for a public connection.
struct ProxyHeader {
    std::string Id;
    std::string ClientAddr;
    bool operator==(const ProxyHeader&) const = default;
};
TAVRO_PROTO_RECORD(ProxyHeader, Id, ClientAddr)

} // namespace tavro::proto
