// The server's settings and its command line.
#pragma once

#include "lib/base/error.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tavro::tavrod {

struct Options {
    // Listeners, as host:port; "false" (or empty) switches a public one off.
    std::string tunnelAddr = "127.0.0.1:4443";
    std::string httpAddr = "127.0.0.1:8080";
    std::string httpsAddr = "127.0.0.1:8443";
    std::string tlsAddr = "127.0.0.1:9443";
    std::string controlAddr = "false";
    // Host the ports of TCP tunnels are bound on, and the ports allowed.
    std::string tcpHost = "127.0.0.1";
    int tcpPortMin = 10000;
    int tcpPortMax = 10999;
    // Tunnels get host names under this domain.
    std::string domain = "localhost";
    // Labels under the domain no tunnel may have.
    std::vector<std::string> reservedNames = {
        "www", "api", "admin", "root",       "mail",         "smtp",    "imap",   "pop",       "ftp",   "ns",
        "ns1", "ns2", "wpad",  "autoconfig", "autodiscover", "mta-sts", "status", "dashboard", "tunnel"};

    std::string tlsCrt, tlsKey;
    std::string stateDir; // empty: ~/.tavrod

    // Accepted authtokens and the account name of each ("" when none is
    // given). No tokens: every agent is accepted.
    std::map<std::string, std::string> authtokens;
    bool compress = false;

    std::chrono::nanoseconds heartbeatInterval = std::chrono::seconds(10);
    std::chrono::nanoseconds heartbeatTolerance = std::chrono::seconds(15);
    // How long a disconnected agent's tunnels keep their names and ports.
    std::chrono::nanoseconds reserve = std::chrono::minutes(10);
    int maxTunnels = 64;      // per connection and per account
    int maxStreams = 1024;    // open public connections per tunnel
    int maxStreamsPerIp = 64; // of one tunnel's, from one address

    // Agent connections: in all, from one address, and not yet
    // authenticated (TLS handshake included).
    int maxAgents = 1000;
    int maxAgentsPerIp = 16;
    int maxUnauthenticated = 100;
    // Streams an agent may keep open before and after Auth.
    int maxAgentStreamsBeforeAuth = 8;
    int maxAgentStreams = 256;
    // Largest request document (Auth, Bind, Unbind).
    int maxRequestSize = 16 * 1024;
    // Public connections: in all (0: from the descriptor limit) and from one
    // address.
    int maxPublicConns = 0;
    int maxPublicConnsPerIp = 256;
    // A public connection that moves no byte either way for this long is closed.
    std::chrono::nanoseconds idleTimeout = std::chrono::minutes(5);
    // On SIGTERM, how long open public connections may take to finish.
    std::chrono::nanoseconds drainTimeout = std::chrono::seconds(10);

    // Requests to the control endpoint carry "Authorization: Bearer TOKEN"
    // with the token in this file (made, mode 0600, when missing; empty: in
    // the state directory).
    std::string controlTokenFile;
    // Files the authtokens came from, read again on SIGHUP, and tokens given
    // on the command line.
    std::vector<std::string> authtokensFiles;
    std::map<std::string, std::string> flagAuthtokens;

    std::string log = "stderr";
    std::string logLevel = "info";
    std::string logFormat = "term";
};

struct ParsedArgs {
    Options opts;
    bool help = false;
};

// Parses the command line (without the program name). Errors name the flag.
Result<ParsedArgs> ParseArgs(const std::vector<std::string>& args);

// The text of --help.
std::string HelpText();

// Reads an authtokens file: one token per line, optionally followed by
// whitespace and the account name; blank lines and lines starting with '#'
// are skipped.
Result<void> ReadAuthtokens(const std::string& path, std::map<std::string, std::string>& into);

// Whether an address flag switches its listener off.
inline bool isOff(const std::string& addr) {
    return addr.empty() || addr == "false";
}

} // namespace tavro::tavrod
