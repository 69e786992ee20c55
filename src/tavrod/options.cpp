#include "tavrod/options.h"

#include "lib/base/duration.h"
#include "lib/base/tcp_conn.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <fmt/format.h>
#include <fstream>
#include <set>
#include <sstream>

namespace tavro::tavrod {

namespace {

using namespace std::chrono;

Result<int> parseInt(std::string_view flag, std::string_view v, int min, int max) {
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n < min || n > max)
        return fail(
            fmt::format("invalid value \"{}\" for flag {}: want a number from {} to {}", v, flag, min, max));
    return n;
}

Result<void> checkAddr(std::string_view flag, const std::string& v, bool mayBeOff) {
    if (mayBeOff && isOff(v)) return {};
    auto hp = splitHostPort(v);
    if (!hp || hp->port.empty())
        return fail(fmt::format("invalid value \"{}\" for flag {}: want host:port", v, flag));
    auto port = parseInt(flag, hp->port, 0, 65535);
    if (!port) return fail(port.error());
    return {};
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(host, ec);
    return !ec && a.is_loopback();
}

bool validDomain(std::string_view d) {
    if (d.empty() || d.size() > 200 || d.front() == '.' || d.back() == '.') return false;
    for (char c : d)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    return d.find("..") == std::string_view::npos;
}

} // namespace

Result<void> ReadAuthtokens(const std::string& path, std::map<std::string, std::string>& into) {
    std::ifstream in(path);
    if (!in) return fail(fmt::format("open authtokens file {}: {}", path, std::strerror(errno)));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string token, name;
        ls >> token;
        if (token.empty() || token[0] == '#') continue;
        std::getline(ls >> std::ws, name);
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
            name.pop_back();
        into[token] = name;
    }
    return {};
}

Result<ParsedArgs> ParseArgs(const std::vector<std::string>& args) {
    ParsedArgs out;
    Options& o = out.opts;
    std::vector<std::string> tokenFiles;
    for (std::size_t i = 0; i < args.size(); i++) {
        std::string a = args[i];
        if (a == "-h" || a == "--help" || a == "-help") {
            out.help = true;
            continue;
        }
        if (a.rfind("--", 0) != 0) return fail(fmt::format("unexpected argument \"{}\"", a));
        std::string name = a, value;
        bool hasValue = false;
        if (auto eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            hasValue = true;
        }
        if (name == "--compress") {
            if (hasValue && value != "true" && value != "false")
                return fail(
                    fmt::format("invalid value \"{}\" for flag --compress: want true or false", value));
            o.compress = !hasValue || value == "true";
            continue;
        }
        static const std::set<std::string> valueFlags = {"--tunnel-addr",
                                                         "--http-addr",
                                                         "--https-addr",
                                                         "--tls-addr",
                                                         "--control-addr",
                                                         "--tcp-host",
                                                         "--tcp-ports",
                                                         "--domain",
                                                         "--tls-crt",
                                                         "--tls-key",
                                                         "--state-dir",
                                                         "--authtoken",
                                                         "--authtokens-file",
                                                         "--heartbeat-interval",
                                                         "--heartbeat-tolerance",
                                                         "--reserve",
                                                         "--max-tunnels",
                                                         "--max-streams",
                                                         "--max-streams-per-ip",
                                                         "--max-agents",
                                                         "--max-agents-per-ip",
                                                         "--max-unauthenticated",
                                                         "--max-agent-streams",
                                                         "--max-agent-streams-before-auth",
                                                         "--max-request-size",
                                                         "--max-public-conns",
                                                         "--max-public-conns-per-ip",
                                                         "--idle-timeout",
                                                         "--drain-timeout",
                                                         "--reserved-names",
                                                         "--control-token-file",
                                                         "--log",
                                                         "--log-level",
                                                         "--log-format"};
        if (!valueFlags.count(name)) return fail(fmt::format("flag provided but not defined: {}", name));
        if (!hasValue) {
            if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: {}", name));
            value = args[++i];
        }
        auto duration = [&](std::chrono::nanoseconds& into) -> Result<void> {
            auto d = parseDuration(value);
            if (!d || d->count() <= 0)
                return fail(fmt::format(
                    "invalid value \"{}\" for flag {}: want a positive duration such as 10s", value, name));
            into = *d;
            return {};
        };
        Result<void> r;
        if (name == "--tunnel-addr")
            o.tunnelAddr = value;
        else if (name == "--http-addr")
            o.httpAddr = value;
        else if (name == "--https-addr")
            o.httpsAddr = value;
        else if (name == "--tls-addr")
            o.tlsAddr = value;
        else if (name == "--control-addr")
            o.controlAddr = value;
        else if (name == "--tcp-host")
            o.tcpHost = value;
        else if (name == "--tcp-ports") {
            auto dash = value.find('-');
            std::string lo = value.substr(0, dash),
                        hi = dash == std::string::npos ? lo : value.substr(dash + 1);
            auto a1 = parseInt(name, lo, 1, 65535);
            auto a2 = parseInt(name, hi, 1, 65535);
            if (!a1 || !a2 || *a1 > *a2)
                return fail(fmt::format("invalid value \"{}\" for flag --tcp-ports: want LOW-HIGH", value));
            o.tcpPortMin = *a1;
            o.tcpPortMax = *a2;
        } else if (name == "--domain") {
            std::string d = value;
            for (auto& c : d)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!validDomain(d)) return fail(fmt::format("invalid value \"{}\" for flag --domain", value));
            o.domain = d;
        } else if (name == "--tls-crt")
            o.tlsCrt = value;
        else if (name == "--tls-key")
            o.tlsKey = value;
        else if (name == "--state-dir")
            o.stateDir = value;
        else if (name == "--authtoken") {
            if (value.empty()) return fail("invalid value \"\" for flag --authtoken");
            o.authtokens.emplace(value, "");
            o.flagAuthtokens.emplace(value, "");
        } else if (name == "--authtokens-file")
            tokenFiles.push_back(value);
        else if (name == "--heartbeat-interval")
            r = duration(o.heartbeatInterval);
        else if (name == "--heartbeat-tolerance")
            r = duration(o.heartbeatTolerance);
        else if (name == "--reserve")
            r = duration(o.reserve);
        else if (name == "--max-tunnels") {
            auto n = parseInt(name, value, 1, 1 << 20);
            if (!n) return fail(n.error());
            o.maxTunnels = *n;
        } else if (name == "--max-streams") {
            auto n = parseInt(name, value, 1, 1 << 24);
            if (!n) return fail(n.error());
            o.maxStreams = *n;
        } else if (name == "--max-streams-per-ip" || name == "--max-agents" ||
                   name == "--max-agents-per-ip" || name == "--max-unauthenticated" ||
                   name == "--max-agent-streams" || name == "--max-agent-streams-before-auth" ||
                   name == "--max-public-conns-per-ip") {
            auto n = parseInt(name, value, 1, 1 << 24);
            if (!n) return fail(n.error());
            int& into = name == "--max-streams-per-ip"              ? o.maxStreamsPerIp
                        : name == "--max-agents"                    ? o.maxAgents
                        : name == "--max-agents-per-ip"             ? o.maxAgentsPerIp
                        : name == "--max-unauthenticated"           ? o.maxUnauthenticated
                        : name == "--max-agent-streams"             ? o.maxAgentStreams
                        : name == "--max-agent-streams-before-auth" ? o.maxAgentStreamsBeforeAuth
                                                                    : o.maxPublicConnsPerIp;
            into = *n;
        } else if (name == "--max-public-conns") {
            auto n = parseInt(name, value, 0, 1 << 24);
            if (!n) return fail(n.error());
            o.maxPublicConns = *n;
        } else if (name == "--max-request-size") {
            auto n = parseInt(name, value, 1024, 1 << 20);
            if (!n) return fail(n.error());
            o.maxRequestSize = *n;
        } else if (name == "--idle-timeout")
            r = duration(o.idleTimeout);
        else if (name == "--drain-timeout")
            r = duration(o.drainTimeout);
        else if (name == "--reserved-names") {
            o.reservedNames.clear();
            std::stringstream ss(value);
            std::string item;
            while (std::getline(ss, item, ','))
                if (!item.empty()) o.reservedNames.push_back(item);
        } else if (name == "--control-token-file")
            o.controlTokenFile = value;
        else if (name == "--log")
            o.log = value;
        else if (name == "--log-level")
            o.logLevel = value;
        else if (name == "--log-format")
            o.logFormat = value;
        else
            return fail(fmt::format("flag provided but not defined: {}", name));
        if (!r) return fail(r.error());
    }
    if (out.help) return out;

    o.authtokensFiles = tokenFiles;
    for (const auto& f : tokenFiles) {
        auto r = ReadAuthtokens(f, o.authtokens);
        if (!r) return fail(r.error());
    }
    auto chk = checkAddr("--tunnel-addr", o.tunnelAddr, false);
    if (chk) chk = checkAddr("--http-addr", o.httpAddr, true);
    if (chk) chk = checkAddr("--https-addr", o.httpsAddr, true);
    if (chk) chk = checkAddr("--tls-addr", o.tlsAddr, true);
    if (chk) chk = checkAddr("--control-addr", o.controlAddr, true);
    if (!chk) return fail(chk.error());
    if (!isOff(o.controlAddr)) {
        auto hp = splitHostPort(o.controlAddr);
        if (!isLoopbackHost(hp->host))
            return fail(fmt::format("invalid value \"{}\" for flag --control-addr: the control endpoint "
                                    "listens on loopback only",
                                    o.controlAddr));
    }
    if (o.tlsCrt.empty() != o.tlsKey.empty()) return fail("--tls-crt and --tls-key go together");
    return out;
}

std::string HelpText() {
    return R"(Usage: tavrod [flags]

tavrod is a tunnel server for the tavro agent: agents connect to it over TLS,
bind tunnels, and it serves their public HTTP, HTTPS, TCP and TLS endpoints.

On start it prints one line
  tavrod ready tunnel=ADDR http=ADDR https=ADDR tls=ADDR ca=PATH [control=ADDR]
with the addresses actually bound ("-" for a listener that is off, and for ca
when certificates come from --tls-crt/--tls-key), then logs.

Listeners (host:port; port 0 picks a free port; "false" turns a public
listener off):
  --tunnel-addr ADDR         agents connect here over TLS (default 127.0.0.1:4443)
  --http-addr ADDR           public HTTP, routed by Host (default 127.0.0.1:8080)
  --https-addr ADDR          public HTTPS, routed by Host (default 127.0.0.1:8443)
  --tls-addr ADDR            public TLS, routed by SNI without decrypting
                             (default 127.0.0.1:9443)
  --control-addr ADDR        JSON control endpoint, loopback addresses only
                             (default false: off)

Names and ports:
  --domain NAME              tunnels get names NAME under it: sub.NAME
                             (default localhost)
  --tcp-host HOST            host the TCP tunnels' ports are bound on
                             (default 127.0.0.1)
  --tcp-ports LOW-HIGH       ports TCP tunnels may have (default 10000-10999)

Certificates (for the tunnel, HTTPS and the agents):
  --tls-crt FILE             certificate chain (PEM), with --tls-key
  --tls-key FILE             private key (PEM)
  --state-dir DIR            without --tls-crt: a development certificate
                             authority kept in DIR issues the certificates;
                             give its ca.crt to the agent as root_cas
                             (default ~/.tavrod)

Agents:
  --authtoken TOKEN          accept this authtoken (repeatable); with no
                             authtoken configured every agent is accepted
  --authtokens-file FILE     accept the tokens in FILE: one per line, an
                             account name may follow the token
  --compress                 let agents that ask for it compress the tunnel
                             connection (gzip)
  --heartbeat-interval D     pause between heartbeats to each agent (default 10s)
  --heartbeat-tolerance D    extra wait before a silent agent is dropped
                             (default 15s)
  --reserve D                how long a disconnected agent's tunnels keep
                             their names and ports (default 10m)
  --max-tunnels N            tunnels per connection and per account (an
                             authtoken, or an address when no authtoken is
                             configured) (default 64)
  --reserved-names LIST      labels no tunnel may have, comma-separated
                             (default www,api,admin,root,mail,smtp,imap,pop,
                             ftp,ns,ns1,ns2,wpad,autoconfig,autodiscover,
                             mta-sts,status,dashboard,tunnel)
Limits:
  --max-agents N             agent connections in all (default 1000)
  --max-agents-per-ip N      agent connections from one address (default 16)
  --max-unauthenticated N    agent connections not yet authenticated
                             (default 100)
  --max-agent-streams N      streams an agent may keep open (default 256)
  --max-agent-streams-before-auth N
                             the same before it authenticated (default 8)
  --max-request-size N       largest Auth, Bind or Unbind document in bytes
                             (default 16384)
  --max-public-conns N       public connections in all (default 0: three
                             quarters of the descriptor limit)
  --max-public-conns-per-ip N
                             public connections from one address (default 256)
  --max-streams N            open public connections per tunnel (default 1024)
  --max-streams-per-ip N     of those, from one address (default 64)
  --idle-timeout D           close a public connection idle both ways for
                             this long (default 5m)
  --drain-timeout D          on SIGTERM, time open public connections get to
                             finish (default 10s)
Control endpoint:
  --control-token-file FILE  requests need "Authorization: Bearer TOKEN" with
                             the token in FILE, made when missing (default
                             control.token in the state directory)

Logging:
  --log TARGET               stdout, stderr, false or a file path (default stderr)
  --log-level LEVEL          crit, eror, warn, info or dbug (default info)
  --log-format FORMAT        term, logfmt or json (default term)

  -h, --help                 show this help
)";
}

} // namespace tavro::tavrod
