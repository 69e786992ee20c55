/*
 * Turns the command line into an Options value, or into an error text for the user. One table,
 * settings(), pairs each flag's definition with a function that checks a value and stores it.
 * ParseArgs hands the definitions to the flag parser, runs the functions on the values that came
 * back, and then does the work that needs all flags in place: reading authtokens files, checking
 * addresses and checking that the certificate flags come as a pair. A flag that was not given
 * leaves the default from Options untouched. The first error ends the parse.
 */
#include "tavrod/options.h"

#include "lib/base/duration.h"
#include "lib/base/tcp_conn.h"
#include "lib/cli/cli.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <sstream>

namespace tavro::tavrod {

namespace {

using namespace std::chrono;

// Reads a whole decimal number from min to max, both included. Leading spaces and a plus sign are
// refused, since from_chars accepts neither.
Result<int> parseInt(std::string_view flag, std::string_view v, int min, int max) {
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Each test catches something else: ec an empty text or a number too large for int, p a tail
    // such as the "x" in "80x", where from_chars stops early and still reports success.
    if (ec != std::errc() || p != v.data() + v.size() || n < min || n > max)
        return fail(
            fmt::format("invalid value \"{}\" for flag {}: want a number from {} to {}", v, flag, min, max));
    return n;
}

// Checks the form of a listener address without resolving or binding it. With mayBeOff, "false"
// and the empty text pass as well.
Result<void> checkAddr(std::string_view flag, const std::string& v, bool mayBeOff) {
    if (mayBeOff && isOff(v)) return {};
    auto hp = splitHostPort(v);
    if (!hp || hp->port.empty())
        return fail(fmt::format("invalid value \"{}\" for flag {}: want host:port", v, flag));
    auto port = parseInt(flag, hp->port, 0, 65535);
    if (!port) return fail(port.error());
    return {};
}

// make_address reads only literal addresses and looks up no names, so "localhost" needs its own
// test. Another host name, or an empty host, fails to parse and counts as not loopback.
bool isLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(host, ec);
    return !ec && a.is_loopback();
}

// Expects lower case already, which setDomain provides; an upper-case letter fails here. Dots may
// only stand between labels, so ".a", "a." and "a..b" are refused.
bool validDomain(std::string_view d) {
    if (d.empty() || d.size() > 200 || d.front() == '.' || d.back() == '.') return false;
    for (char c : d)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    return d.find("..") == std::string_view::npos;
}

} // namespace

// Adds to the map and never clears it, so several files can be read into one map. A token that is
// already there gets the name from the later line.
Result<void> ReadAuthtokens(const std::string& path, std::map<std::string, std::string>& into) {
    std::ifstream in(path);
    if (!in) return fail(fmt::format("open authtokens file {}: {}", path, std::strerror(errno)));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string token, name;
        ls >> token;
        // Reading with >> skips leading blanks, so an indented "#" also starts a comment, and a
        // line of blanks leaves the token empty.
        if (token.empty() || token[0] == '#') continue;
        // The name is the rest of the line and may contain spaces: "tok  Ann Lee " gives token
        // "tok" and name "Ann Lee". With nothing after the token the name stays empty.
        std::getline(ls >> std::ws, name);
        // Also drops the carriage return that getline leaves on lines ending in CR LF. The cast is
        // needed because isspace is undefined for negative char values.
        while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
            name.pop_back();
        into[token] = name;
    }
    return {};
}

namespace {

// One flag: its definition and how its value lands in the options. A flag
// given more than once keeps its last value, except the lists.
struct Setting {
    cli::Flag flag;
    // The flag argument is the name with its dashes and serves error messages only. On an error
    // ParseArgs stops and returns no options.
    std::function<Result<void>(Options&, const std::string& flag, const std::string& value)> set;
};

// A pointer to a field, not bound to an object, so the one shared table can write into whichever
// Options a call is filling.
template <class T> using Member = T Options::*;

// Accepts every value, the empty one included. The listener addresses stored this way are checked
// by ParseArgs once all flags are in.
Setting text(std::string name, Member<std::string> m) {
    return {{std::move(name)}, [m](Options& o, const std::string&, const std::string& v) -> Result<void> {
                o.*m = v;
                return {};
            }};
}

// Both limits are inclusive. The lambda captures the field and the limits by value because it
// outlives this call inside the table.
Setting number(std::string name, Member<int> m, int min, int max) {
    return {{std::move(name)},
            [m, min, max](Options& o, const std::string& flag, const std::string& v) -> Result<void> {
                auto n = parseInt(flag, v, min, max);
                if (!n) return fail(n.error());
                o.*m = *n;
                return {};
            }};
}

Setting duration(std::string name, Member<nanoseconds> m) {
    return {{std::move(name)},
            [m](Options& o, const std::string& flag, const std::string& v) -> Result<void> {
                auto d = parseDuration(v);
                // Zero is refused along with negative values, so "0s" cannot be used to switch an
                // interval or timeout off.
                if (!d || d->count() <= 0)
                    return fail(fmt::format(
                        "invalid value \"{}\" for flag {}: want a positive duration such as 10s", v, flag));
                o.*m = *d;
                return {};
            }};
}

// Takes a range or a single port: "8000" gives 8000 to 8000, as a missing dash makes both ends the
// same text. Port 0 is not allowed here, unlike in the listener addresses.
Result<void> setTcpPorts(Options& o, const std::string& flag, const std::string& value) {
    auto dash = value.find('-');
    // Only the first dash splits. In "1-2-3" the upper end becomes "2-3", which parseInt refuses,
    // and "5-" fails on its empty upper end.
    std::string lo = value.substr(0, dash), hi = dash == std::string::npos ? lo : value.substr(dash + 1);
    auto a1 = parseInt(flag, lo, 1, 65535);
    auto a2 = parseInt(flag, hi, 1, 65535);
    // Both ends are checked before either is stored, so the options never hold half of a new
    // range.
    if (!a1 || !a2 || *a1 > *a2)
        return fail(fmt::format("invalid value \"{}\" for flag --tcp-ports: want LOW-HIGH", value));
    o.tcpPortMin = *a1;
    o.tcpPortMax = *a2;
    return {};
}

// Stores the name in lower case, so "Example.COM" becomes "example.com", while an error quotes the
// value as it was typed.
Result<void> setDomain(Options& o, const std::string&, const std::string& value) {
    std::string d = value;
    for (auto& c : d)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!validDomain(d)) return fail(fmt::format("invalid value \"{}\" for flag --domain", value));
    o.domain = d;
    return {};
}

// The token goes into two maps: authtokens is the full set, to which the files are added later,
// and flagAuthtokens stays limited to the command line, so the two sources can still be told
// apart.
Result<void> addAuthtoken(Options& o, const std::string&, const std::string& value) {
    if (value.empty()) return fail("invalid value \"\" for flag --authtoken");
    o.authtokens.emplace(value, "");
    o.flagAuthtokens.emplace(value, "");
    return {};
}

// Only notes the path. ParseArgs opens the files after its help exit, so asking for help reads
// none of them.
Result<void> addAuthtokensFile(Options& o, const std::string&, const std::string& value) {
    o.authtokensFiles.push_back(value);
    return {};
}

Result<void> setReservedNames(Options& o, const std::string&, const std::string& value) {
    // The list replaces the default names instead of adding to them, so an empty value leaves no
    // name reserved.
    o.reservedNames.clear();
    std::stringstream ss(value);
    std::string item;
    // Empty items are dropped: "a,,b" gives "a" and "b".
    while (std::getline(ss, item, ','))
        if (!item.empty()) o.reservedNames.push_back(item);
    return {};
}

Result<void> setCompress(Options& o, const std::string&, const std::string& value) {
    // Anything but "true" counts as false here; a value that is not a boolean is the flag parser's
    // to report, as BadBool.
    o.compress = value == "true";
    return {};
}

// Built on the first call and shared from then on. The entries hold no state of a parse, so
// repeated calls of ParseArgs do not affect each other. A new flag needs an entry here, a field in
// Options and a line in HelpText.
const std::vector<Setting>& settings() {
    using cli::FlagKind;
    // 16777216, the upper limit for counts that have no tighter one of their own.
    constexpr int big = 1 << 24;
    // ParseArgs applies the entries in this order, whatever the order on the command line, so no
    // setter may rely on another flag having been given earlier. Among the numbers only
    // max-public-conns may be 0, because there 0 means a limit taken from the descriptor limit.
    static const std::vector<Setting> all = {
        text("tunnel-addr", &Options::tunnelAddr),
        text("http-addr", &Options::httpAddr),
        text("https-addr", &Options::httpsAddr),
        text("tls-addr", &Options::tlsAddr),
        text("control-addr", &Options::controlAddr),
        text("tcp-host", &Options::tcpHost),
        {{"tcp-ports"}, setTcpPorts},
        {{"domain"}, setDomain},
        text("tls-crt", &Options::tlsCrt),
        text("tls-key", &Options::tlsKey),
        text("state-dir", &Options::stateDir),
        {{"authtoken", FlagKind::StringSlice}, addAuthtoken},
        {{"authtokens-file", FlagKind::StringSlice}, addAuthtokensFile},
        {{"compress", FlagKind::Bool}, setCompress},
        duration("heartbeat-interval", &Options::heartbeatInterval),
        duration("heartbeat-tolerance", &Options::heartbeatTolerance),
        duration("reserve", &Options::reserve),
        number("max-tunnels", &Options::maxTunnels, 1, 1 << 20),
        number("max-streams", &Options::maxStreams, 1, big),
        number("max-streams-per-ip", &Options::maxStreamsPerIp, 1, big),
        number("max-agents", &Options::maxAgents, 1, big),
        number("max-agents-per-ip", &Options::maxAgentsPerIp, 1, big),
        number("max-unauthenticated", &Options::maxUnauthenticated, 1, big),
        number("max-agent-streams", &Options::maxAgentStreams, 1, big),
        number("max-agent-streams-before-auth", &Options::maxAgentStreamsBeforeAuth, 1, big),
        number("max-request-size", &Options::maxRequestSize, 1024, 1 << 20),
        number("max-public-conns", &Options::maxPublicConns, 0, big),
        number("max-public-conns-per-ip", &Options::maxPublicConnsPerIp, 1, big),
        duration("idle-timeout", &Options::idleTimeout),
        duration("drain-timeout", &Options::drainTimeout),
        {{"reserved-names"}, setReservedNames},
        text("control-token-file", &Options::controlTokenFile),
        text("log", &Options::log),
        text("log-level", &Options::logLevel),
        text("log-format", &Options::logFormat),
    };
    return all;
}

// Words the parser's error for the user. The text after the switch serves Syntax, the one kind
// that has no flag name to show and uses the raw argument instead.
std::string flagError(const cli::FlagError& e) {
    using Kind = cli::FlagError::Kind;
    switch (e.kind) {
    case Kind::NeedsArgument:
        return fmt::format("flag needs an argument: --{}", e.name);
    case Kind::BadBool:
        return fmt::format("invalid value \"{}\" for flag --{}: want true or false", e.value, e.name);
    case Kind::Undefined:
        return fmt::format("flag provided but not defined: --{}", e.name);
    case Kind::Syntax:
        break;
    }
    // Cuts off an attached value, so "-x=1" is reported as "-x". Without "=" find returns npos and
    // substr keeps the whole argument.
    return fmt::format("flag provided but not defined: {}", e.arg.substr(0, e.arg.find('=')));
}

} // namespace

// Works in two stages: first each given flag is stored and checked on its own, then come the steps
// that look at the finished options. Help leaves between the two.
Result<ParsedArgs> ParseArgs(const std::vector<std::string>& args) {
    std::vector<cli::Flag> flags;
    for (const auto& s : settings())
        flags.push_back(s.flag);
    // Every flag is checked even when help is asked for.
    auto given = cli::parseFlags(flags, args, {.singleDash = false, .helpEnds = false});
    if (!given) return fail(flagError(given.error()));
    // The server takes flags only, so a stray word is an error; the first one is named.
    if (!given->args.empty()) return fail(fmt::format("unexpected argument \"{}\"", given->args.front()));
    ParsedArgs out;
    out.help = given->help;
    Options& o = out.opts;
    for (const auto& s : settings()) {
        auto it = given->values.find(s.flag.name);
        // An absent flag is skipped, which is what keeps its default.
        if (it == given->values.end()) continue;
        std::string flag = "--" + s.flag.name;
        bool list = s.flag.kind == cli::FlagKind::StringSlice;
        // A list runs through all its values, any other flag only through the last. For values 5,
        // x and 7 of a number, i starts at 2, so 7 is stored and the x before it is never checked.
        for (std::size_t i = list ? 0 : it->second.size() - 1; i < it->second.size(); i++) {
            auto r = s.set(o, flag, it->second[i]);
            if (!r) return fail(r.error());
        }
    }
    // Help returns before files are opened and addresses checked, so a missing authtokens file
    // does not get in its way. A bad value for a single flag has already failed above.
    if (out.help) return out;

    // Files come after the flags, so a token given both ways takes its account name from the file.
    // Their tokens go into authtokens only, not into flagAuthtokens.
    for (const auto& f : o.authtokensFiles) {
        auto r = ReadAuthtokens(f, o.authtokens);
        if (!r) return fail(r.error());
    }
    // Each check runs only while chk still holds success, so the first bad address is the one
    // reported. The tunnel listener is the only one that cannot be switched off.
    auto chk = checkAddr("--tunnel-addr", o.tunnelAddr, false);
    if (chk) chk = checkAddr("--http-addr", o.httpAddr, true);
    if (chk) chk = checkAddr("--https-addr", o.httpsAddr, true);
    if (chk) chk = checkAddr("--tls-addr", o.tlsAddr, true);
    if (chk) chk = checkAddr("--control-addr", o.controlAddr, true);
    if (!chk) return fail(chk.error());
    // This test has to come first: an endpoint that is off has no host to look at.
    if (!isOff(o.controlAddr)) {
        // The result is used without a test because checkAddr has just split the same text
        // successfully.
        auto hp = splitHostPort(o.controlAddr);
        if (!isLoopbackHost(hp->host))
            return fail(fmt::format("invalid value \"{}\" for flag --control-addr: the control endpoint "
                                    "listens on loopback only",
                                    o.controlAddr));
    }
    // True when exactly one of the two is set. Both empty is fine and selects the development
    // certificate authority in the state directory.
    if (o.tlsCrt.empty() != o.tlsKey.empty()) return fail("--tls-crt and --tls-key go together");
    return out;
}

// The defaults and limits in this text are written out by hand, so a change in Options or
// settings() must be repeated here. The raw string ends at the first closing parenthesis followed
// directly by a double quote, so the text must not contain that pair.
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
