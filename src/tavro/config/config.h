// The agent's configuration record: read from YAML files and overlaid with
// command-line flags, then checked and completed once by Scrub and read-only
// from then on.
#pragma once

#include "lib/base/error.h"
#include "tavro/config/tls.h"
#include "tavro/config/tunnels.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <yaml-cpp/yaml.h>

namespace tavro {

struct Config {
    // Keyed fields, in the order files are written. Defaults are filled by
    // Scrub, never when reading.
    std::string HTTPProxy;                      // http_proxy
    std::string SOCKS5Proxy;                    // socks5_proxy
    std::string ServerAddr;                     // server_addr
    std::string Authtoken;                      // authtoken
    bool Masquerade = false;                    // masquerade
    std::string Region;                         // region
    std::string ServerSNI;                      // server_sni
    std::string JsonResolverURL;                // json_resolver_url
    std::vector<std::string> DNSResolverIPs;    // dns_resolver_ips
    std::string PprofAddr;                      // pprof_addr
    std::string WebAddr;                        // web_addr
    bool WebAddrDefault = false;                // web_addr was filled in by the check
    std::string RootCAs;                        // root_cas
    bool CompressConn = false;                  // compress_conn
    std::chrono::nanoseconds ConnectTimeout{0}; // connect_timeout
    std::string UpdateChannel;                  // update_channel
    std::optional<bool> UpdatePtr;              // update
    std::string LogTarget;                      // log
    std::string LogLevel;                       // log_level
    std::string LogFormat;                      // log_format
    std::string ConsoleUIStr;                   // console_ui
    std::string ConsoleUIColor;                 // console_ui_color
    std::string CrashReportURL;                 // crash_report_url
    std::int64_t InspectDBSize = 0;             // inspect_db_size
    std::string Metadata;                       // metadata
    // tunnels: as read, interpreted by Scrub into Tunnels. Entries are never
    // assigned in place (yaml-cpp nodes alias on assignment); they are
    // replaced with erase and emplace.
    std::map<std::string, YAML::Node> YAMLTunnels;

    // Derived, never read from or written to a file.
    std::map<std::string, TunnelConfigPtr> Tunnels;
    TLSClientConfig TLSConfig;
    std::vector<std::string> ConfigPaths; // absolute, in reading order
    bool Update = false;
    bool ConsoleUI = false;

    // Reads each file in order and merges it in; stops at the first error
    // (files read before it stay merged).
    Result<void> ReadFiles(const std::vector<std::string>& paths);

    // Lays the set values of other over this record: non-empty texts, true
    // booleans, non-zero numbers, a present `update`, a non-empty resolver
    // list; tunnels replace by name. ConfigPaths is left alone.
    void Merge(const Config& other);

    // Checks and completes the record.
    Result<void> Scrub();

    // Whether addr is one of the regions' default server addresses.
    bool isDefaultServerAddr(std::string_view addr) const;
};

// Decodes a whole file's bytes. Errors: the tab message, or "YAML parsing
// error: ...".
Result<Config> readConfig(std::string_view bytes);
// The same without the tab check (used when rewriting a file).
Result<Config> decodeConfig(std::string_view bytes);

// Rewrites the file at path so that its authtoken is token (see the
// definition for what is kept and when nothing is written).
Result<void> saveAuthtoken(const std::string& path, const std::string& token);

// The record as a YAML document (keys with non-zero values, in field order;
// tunnels as read, mapping keys in name order), ending in a newline.
std::string encodeConfig(const Config& c);

// "Invalid configuration property value for 'KEY', 'VALUE': REASON".
Error propertyError(std::string_view key, std::string_view value, std::string_view reason);

// Home directory lookup for the default path; the user database in
// production, replaceable in tests.
using HomeLookup = Result<std::string> (*)();
Result<std::string> userDatabaseHome();

// HOME/.tavro2/tavro.yml with HOME from the user database, or from the
// environment variable HOME (logged as a warning) when that fails.
std::string computeDefaultConfigPath(HomeLookup lookup = userDatabaseHome);

// Computed once, on first use.
const std::string& defaultConfigPath();

} // namespace tavro
