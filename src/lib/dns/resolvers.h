// The three fallback resolvers: a public DNS-over-HTTPS service with a JSON
// interface, a JSON document of server addresses kept by the service
// operator, and plain DNS to configured name servers.
#pragma once

#include "lib/dns/resolver.h"

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro::dns {

// The resolve endpoint of the public DNS-over-HTTPS service.
inline constexpr std::string_view defaultDoHURL = "https://dns.google/resolve";

struct question {
    std::string name;
    std::uint16_t type = 0;
};

struct answer {
    std::string name;
    std::uint16_t type = 0;
    std::uint32_t ttl = 0;
    std::string data;
};

// A response of the DNS-over-HTTPS service.
struct dnsResponse {
    std::int64_t Status = 0;
    bool TC = false, RD = false, RA = false, AD = false, CD = false;
    std::vector<question> Question;
    std::vector<answer> Answer;
    boost::json::value Additional;
    std::string edns_client_subnet;
};

// Decodes a response body. Keys match regardless of case, unknown keys and
// nulls are skipped, a value of the wrong type is an error.
Result<dnsResponse> decodeDnsResponse(std::string_view body);

// Asks for the A and the AAAA records at the same time and returns the
// addresses of both answers, in the order the answers arrive; one failed
// query is not an error when the other found addresses.
class googleHTTPS final : public Resolver {
public:
    // tls verifies the service (null: the system's roots).
    explicit googleHTTPS(std::string baseURL = std::string(defaultDoHURL), tls::SslContextPtr tls = nullptr);
    Task<Result<Addrs>> Lookup(Deadline deadline, std::string host) override;

    // The service's resolve endpoint, queried with "cd", "name" and "type".
    std::string baseURL;
    tls::SslContextPtr tls;
};

// Looks the host up in a JSON document mapping host names to address lists.
class jsonHTTP final : public Resolver {
public:
    explicit jsonHTTP(std::string baseURL, tls::SslContextPtr tls = nullptr);
    Task<Result<Addrs>> Lookup(Deadline deadline, std::string host) override;

    std::string baseURL;
    tls::SslContextPtr tls;
};

// Asks the configured name servers in order, one UDP query each holding the
// A and AAAA questions; the first answer wins, even an empty one.
class nameServers final : public Resolver {
public:
    explicit nameServers(std::vector<std::string> ips, unsigned short port = 53)
        : ips(std::move(ips)), port(port) {}
    Task<Result<Addrs>> Lookup(Deadline deadline, std::string host) override;

    std::vector<std::string> ips;
    unsigned short port;
};

// One query to the name server at ip:port, waiting for its matching answer
// until deadline.
Task<Result<Addrs>> lookupDNS(Deadline deadline, std::string ip, unsigned short port, std::string host);

} // namespace tavro::dns
