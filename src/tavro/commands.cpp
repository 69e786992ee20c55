/*
 * Builds the agent's command table and carries its commands out, from parsed flags to exit status.
 * newApp assembles the commands and wraps all but version and credits so that a log handler is in
 * place before the action runs. A tunnel action checks its arguments, has cliCommonSetup read the
 * configuration files and lay the account flags over them, then hands the Config to
 * cliCommonStart. That validates it, replaces the log handler, narrows the tunnels to those asked
 * for and runs a controller on an event loop until it ends. Later steps rely on this order, since
 * each works on the Config the one before has filled.
 */
#include "tavro/commands.h"

#include "lib/base/async.h"
#include "lib/base/version.h"
#include "log/log.h"
#include "tavro/assets/assets.h"
#include "tavro/config/config.h"
#include "tavro/controller.h"
#include "tavro/update/updater.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>

namespace tavro {

using cli::App;
using cli::Command;
using cli::Context;
using cli::Flag;
using cli::FlagKind;

namespace {

// Adjacent literals join into one string, so every line but the last needs its own \n. The
// examples are plain text: renaming a flag in newApp, such as subdomain, does not change them
// here.
const char* programUsage = "tunnel local ports to public URLs and inspect traffic\n"
                           "\n"
                           "DESCRIPTION:\n"
                           "    tavro exposes local networked services behind NATs and firewalls to the\n"
                           "    public internet over a secure tunnel. Share local websites, build/test\n"
                           "    webhook consumers and self-host personal services.\n"
                           "    Detailed help for each command is available with 'tavro help <command>'.\n"
                           "    Open http://localhost:4040 for tavro's web interface to inspect traffic.\n"
                           "\n"
                           "EXAMPLES:\n"
                           "    tavro http 80                    # secure public URL for port 80 web server\n"
                           "    tavro http -subdomain=baz 8080   # port 8080 available at baz.tavro.io\n"
                           "    tavro http foo.dev:80            # tunnel to host:port instead of localhost\n"
                           "    tavro tcp 22                     # tunnel arbitrary TCP traffic to port 22\n"
                           "    tavro tls -hostname=foo.com 443  # TLS traffic for foo.com to port 443\n"
                           "    tavro start foo bar baz          # start tunnels from the configuration file";

// Logging options: the loggers to configure and the flags' defaults.
struct Logged {
    // These three are only the defaults shown by and given to the flags. They are read when
    // flags() is called, so a caller that wants another default must set it before wrap, as newApp
    // does with defaultTarget.
    std::string defaultFormat = "term";
    std::string defaultLevel = "info";
    std::string defaultTarget = "stdout";

    std::vector<Flag> flags() const {
        return {
            {"log", FlagKind::String, "path to log file, 'stdout', 'stderr' or 'false'", defaultTarget},
            {"log-level", FlagKind::String, "logging level", defaultLevel},
            {"log-format", FlagKind::String, "log record format: 'term', 'logfmt', 'json'", defaultFormat},
        };
    }

    // Appends the logging flags; the action first installs a handler built
    // from them on the root logger.
    void wrap(Command& cmd) const {
        for (auto& f : flags())
            cmd.flags.push_back(f);
        // The init-capture copies the old action before the assignment replaces it, so wrapping
        // chains instead of calling itself. The command must therefore have its real action before
        // wrap is called; an action set afterwards would drop the handler set-up.
        cmd.action = [inner = cmd.action](Context& ctx) {
            auto h = log::HandlerFor(ctx.String("log"), ctx.String("log-level"), ctx.String("log-format"));
            // Flag values that give no handler end the command here with status 1, before the
            // inner action has read or changed anything.
            if (!h) {
                ctx.app().print(h.error().message() + "\n");
                return 1;
            }
            // The root logger is shared by the whole process, so this handler stays in force after
            // the action returns. For the tunnel commands it covers the records written until
            // cliCommonStart installs the one built from the configuration.
            log::Root().SetHandler(*h);
            return inner(ctx);
        };
    }
};

// Adds the flags that cliCommonSetup reads back by name. A command whose action goes through
// cliCommonSetup needs this call, and the names here and there must stay the same.
void tunnelWrapper(Command& cmd) {
    cmd.flags.push_back({"authtoken", FlagKind::String, "tavro.io authtoken identifying a tavro.io account"});
    // The "us" in the text is not the flag's default value, which is empty. An omitted flag thus
    // reads as "" and leaves the region from the configuration files alone.
    cmd.flags.push_back({"region", FlagKind::String, "tavro server region [us, eu, au, ap] (default: us)"});
    cmd.flags.push_back(
        {"config", FlagKind::StringSlice, "path to config files; they are merged if multiple"});
}

// Formats a list for messages: {"80", "90"} gives "[80 90]" and an empty list gives "[]". Items
// are not quoted, so one that contains a space looks like two.
std::string bracketList(const std::vector<std::string>& items) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); i++) {
        if (i) s += " ";
        s += items[i];
    }
    return s + "]";
}

// Runs a task on a fresh loop until it finishes. One thread runs the loop:
// the hint lets Asio queue what the loop posts to itself without its lock
// (other threads still post safely).
template <class T> T runOnLoop(Task<T> task) {
    // The 1 is a concurrency hint, not a thread count: it promises that a single thread calls run.
    // Running this loop from more threads would break that promise.
    asio::io_context io(1);
    std::optional<T> out;
    // The handler captures locals by reference, which holds because it runs inside io.run() below,
    // while this frame is still alive.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        // The exception is dealt with before v is touched, because v carries no result when the
        // task has thrown.
        if (e) DieOnException{"main"}(e);
        out.emplace(std::move(v));
        // Dispatchers and other long-lived tasks never finish on their own:
        // the program's work is done when this task is.
        io.stop();
    });
    io.run();
    return std::move(*out);
}

// Reads the configuration files into cfg. Returns an exit status when the
// command must end here.
std::optional<int> cliCommonSetup(Context& ctx, Config& cfg) {
    // An empty optional means "go on"; a value is the status to return at once. Callers test it
    // with if (auto st = ...) and return *st, so a status of 0 would also end the command.
    auto paths = ctx.StringSlice("config");
    auto& root = log::Root();
    // The default path is used only when no -config was given; it is not merged with explicit
    // paths. A default file that cannot be examined is skipped, so the agent runs without any
    // configuration file, while an explicit path goes to ReadFiles unchecked and a failure there
    // ends the command.
    if (paths.empty()) {
        root.Info("no configuration paths supplied");
        const std::string& def = defaultConfigPath();
        struct stat st {};
        if (::stat(def.c_str(), &st) != 0) {
            root.Info("ignoring default config path, could not stat it", "path", def, "err",
                      Error(std::error_code(errno, std::generic_category()).message()));
        } else {
            root.Info("using configuration at default config path", "path", def);
            paths.push_back(def);
        }
    }
    auto r = cfg.ReadFiles(paths);
    if (!r) {
        root.Crit("failed to read configuration", "err", r.error());
        return ctx.app().abortNoHelp("Failed to read configuration: " + r.error().message() + "\n");
    }
    // Flags are laid over the files, so this must follow ReadFiles. Only a non-empty value
    // overrides: -region= with nothing after it keeps the region from the files, just as leaving
    // the flag out does.
    if (auto t = ctx.String("authtoken"); !t.empty()) cfg.Authtoken = t;
    if (auto rg = ctx.String("region"); !rg.empty()) cfg.Region = rg;
    return std::nullopt;
}

// Lists the known tunnels so that a misspelt name is easy to spot, for example "Tunnels available:
// blog, web", along with the files that were read. The return value is the exit status for the
// caller to pass on.
int abortTunnelNotFound(Context& ctx, const Config& cfg, const std::string& name) {
    std::vector<std::string> names;
    for (const auto& [n, t] : cfg.Tunnels)
        names.push_back(n);
    std::string joined;
    for (std::size_t i = 0; i < names.size(); i++)
        joined += (i ? ", " : "") + names[i];
    return ctx.app().abortNoHelp(
        fmt::format("Tunnel '{}' is not defined in the config files.\nTunnels available: {}\n"
                    "Config files read: {}",
                    name, joined, bracketList(cfg.ConfigPaths)));
}

// names selects the tunnels: no value keeps all that are configured, an empty list keeps none, and
// otherwise just the named ones stay. The first two must not be confused, since they have opposite
// effects.
int cliCommonStart(Context& ctx, Config cfg, std::optional<std::vector<std::string>> names) {
    auto& root = log::Root();
    // IsSet is asked rather than the value, because these flags have non-empty defaults. Copying
    // them unconditionally would let the default "info" replace a level set in the configuration
    // file even when -log-level was not given.
    if (ctx.IsSet("log")) cfg.LogTarget = ctx.String("log");
    if (ctx.IsSet("log-level")) cfg.LogLevel = ctx.String("log-level");
    if (ctx.IsSet("log-format")) cfg.LogFormat = ctx.String("log-format");

    // Validation comes after every override, so values from flags are checked together with those
    // from the files. It also precedes the narrowing below, so it sees tunnels that this run will
    // not start.
    if (auto r = cfg.Scrub(); !r) {
        root.Crit("failed to validate configuration", "err", r.error());
        return ctx.app().abortHelp(ctx.command(), r.error().message());
    }
    // From here on the merged settings decide where records go. Failures up to this point,
    // including this one, are logged through the handler made from the flags alone and are
    // therefore also printed for the user.
    auto h = log::HandlerFor(cfg.LogTarget, cfg.LogLevel, cfg.LogFormat);
    if (!h) {
        root.Crit("failed to configure logging", "err", h.error());
        return ctx.app().abortNoHelp("Failed to configure logging: " + h.error().message() + "\n");
    }
    root.SetHandler(*h);

    if (names) {
        // Every name is looked up before any tunnel is erased, so the error can still list the
        // whole choice. With "web" and "blog" configured, asking for "web" and "dev" stops at
        // "dev" and starts nothing.
        for (const auto& n : *names)
            if (!cfg.Tunnels.contains(n)) return abortTunnelNotFound(ctx, cfg, n);
        // Erasing what was not named, instead of collecting what was, makes repeated names
        // harmless: "web web" keeps one "web". With an empty list find never succeeds and every
        // tunnel goes.
        std::erase_if(cfg.Tunnels, [&](const auto& kv) {
            return std::find(names->begin(), names->end(), kv.first) == names->end();
        });
    }

    // cfg is moved into a const shared object, so changes to the configuration must be made above
    // this line and cfg must not be read below it.
    auto ctl = newController(std::make_shared<const Config>(std::move(cfg)));
    // Blocks for the whole life of the agent: the loop returns only when Run has finished.
    auto result = runOnLoop(ctl->Run());
    if (!result) {
        root.Crit("command failed", "err", result.error());
        ctx.app().print(result.error().message() + "\n");
        // A run that ended in an error must not look like success to the
        // shell, a service manager or a script waiting on the agent.
        return 1;
    }
    return 0;
}

// Returns 0 when there is exactly one argument, otherwise the status to exit with. 'tavro http 80
// 90' reports "You specified 2 arguments: [80 90]" and suggests 'tavro http 80'. The callers index
// Args()[0] and depend on this check having passed.
int requireOneArg(Context& ctx) {
    const auto& args = ctx.Args();
    if (args.size() == 1) return 0;
    return ctx.app().abortHelp(
        ctx.command(), fmt::format("You must specify a single argument: a port or address to tunnel to.\n"
                                   "You specified {} arguments: {}\n"
                                   "For example, to expose port 80, run 'tavro {} 80'.",
                                   args.size(), bracketList(args), ctx.command().name));
}

// Runs one tunnel described by flags through the same path as configured ones, so settings from
// the files still apply to it.
int runTunnelCommand(Context& ctx, TunnelConfigPtr t) {
    Config cfg;
    if (auto st = cliCommonSetup(ctx, cfg)) return *st;
    // The entry must go in after the files are read and before cliCommonStart looks the name up.
    // It replaces a tunnel that the files call "command_line", and the one-name list below then
    // drops all their other tunnels.
    cfg.Tunnels["command_line"] = std::move(t);
    return cliCommonStart(ctx, std::move(cfg), std::vector<std::string>{"command_line"});
}

// Copies the flags as typed, without interpreting them. Flags left out arrive as empty strings,
// except inspect, which is then true, and bind-tls, which is "both".
int runHTTP(Context& ctx) {
    if (int st = requireOneArg(ctx)) return st;
    auto t = std::make_shared<httpConfig>();
    t->ProtoName = "http";
    t->Addr = ctx.Args()[0];
    t->Inspect = ctx.Bool("inspect");
    t->Auth = ctx.String("auth");
    t->BindTLS = ctx.String("bind-tls");
    t->HostHeader = ctx.String("host-header");
    t->Hostname = ctx.String("hostname");
    t->Subdomain = ctx.String("subdomain");
    return runTunnelCommand(ctx, t);
}

int runTCP(Context& ctx) {
    if (int st = requireOneArg(ctx)) return st;
    auto t = std::make_shared<TCPConfig>();
    t->ProtoName = "tcp";
    t->Addr = ctx.Args()[0];
    t->RemoteAddr = ctx.String("remote-addr");
    return runTunnelCommand(ctx, t);
}

int runTLS(Context& ctx) {
    if (int st = requireOneArg(ctx)) return st;
    auto t = std::make_shared<tlsConfig>();
    t->ProtoName = "tls";
    t->Addr = ctx.Args()[0];
    t->Subdomain = ctx.String("subdomain");
    t->Hostname = ctx.String("hostname");
    // These are passed on as text; no certificate or key is opened here.
    t->Crt = ctx.String("crt");
    t->Key = ctx.String("key");
    t->ClientCAs = ctx.String("client-cas");
    return runTunnelCommand(ctx, t);
}

int runStart(Context& ctx) {
    // The checks below need only the command line, so a wrong combination is reported before any
    // file is read. Past them exactly one case is left: --all alone, --none alone, or at least one
    // name with neither switch.
    bool all = ctx.Bool("all"), none = ctx.Bool("none");
    const auto& names = ctx.Args();
    auto& app = ctx.app();
    if (all && none) return app.abortHelp(ctx.command(), "You may not specify both all and none.");
    if (all && !names.empty())
        return app.abortHelp(ctx.command(), "You may not specify any tunnel names with the --all switch");
    if (none && !names.empty())
        return app.abortHelp(ctx.command(), "You may not specify any tunnel names with the --none switch");
    if (!all && !none && names.empty())
        return app.abortHelp(ctx.command(), "You must specify at least one tunnel to start.");

    Config cfg;
    if (auto st = cliCommonSetup(ctx, cfg)) return *st;
    // This check has to wait for cliCommonSetup, since YAMLTunnels says nothing before the files
    // are read.
    if (all && cfg.YAMLTunnels.empty())
        return app.abortHelp(ctx.command(),
                             "Your configuration file must define at least one tunnel when using --all. "
                             "To intentionally start no tunnels, use `tavro start --none.`");
    // Translates the switches for cliCommonStart: --none gives an empty list, --all leaves the
    // optional without a value, and 'start web blog' gives {"web", "blog"}.
    std::optional<std::vector<std::string>> list;
    if (none)
        list.emplace();
    else if (!all)
        list = names;
    return cliCommonStart(ctx, std::move(cfg), std::move(list));
}

int runAuthtoken(Context& ctx) {
    if (ctx.Args().size() != 1)
        return ctx.app().abortHelp(
            ctx.command(), "You must pass a single argument, the authtoken to save to configuration file.");
    // Here config is a single String flag, not the slice the tunnel commands have, because the
    // token is written to one file. Without it the path is the same default that cliCommonSetup
    // falls back to.
    std::string path = ctx.String("config");
    if (path.empty()) path = defaultConfigPath();
    auto r = saveAuthtoken(path, ctx.Args()[0]);
    if (!r)
        ctx.app().print(fmt::format("Failed to save authtoken to configuration file '{}': {}\n", path,
                                    r.error().message()));
    else
        ctx.app().print(fmt::format("Authtoken saved to configuration file: {}\n", path));
    return 0;
}

// Reads no configuration file, so the logging flags alone decide what is logged. A failure is
// turned into status 1 without a message from this function.
int runUpdate(Context& ctx) {
    auto r = runOnLoop(update::RunConsole(ctx.String("channel")));
    return r ? 0 : 1;
}

int runCredits(Context& ctx) {
    auto text = Asset("assets/credits.txt");
    if (!text) {
        // Goes to stderr rather than through the app's printer, and exit ends the process here, so
        // neither App::Run nor runMain gets control back.
        std::fprintf(stderr, "fatal: %s\n", text.error().message().c_str());
        std::exit(1);
    }
    ctx.app().print(*text);
    return 0;
}

// In this and the following descriptions the text lines after the first carry their own
// three-space indent, while headings such as EXAMPLES start at the left edge. Added lines need the
// same layout to line up.
const char* httpDescription =
    "Starts a tunnel listening for HTTP/HTTPS traffic with a specific hostname.\n"
    "   The HTTP Host header on incoming public requests is inspected to\n"
    "   determine which tunnel it matches.\n"
    "\n"
    "   HTTPS endpoints terminate TLS traffic at the tavro server using the\n"
    "   tavro.io certificates. The decrypted, HTTP traffic is then forwarded\n"
    "   through the secure tunnel and then to your local port. If you don't\n"
    "   want to terminate TLS at the tavro server, use a TLS or TCP tunnel.\n"
    "\n"
    "EXAMPLES:\n"
    "   tavro http 8080                      # forward tavro subdomain to port 8080\n"
    "   tavro http example.com:9000          # forward traffic to example.com:9000\n"
    "   tavro http -subdomain=bar 80         # request subdomain name: 'bar.tavro.io'\n"
    "   tavro http -hostname=ex.com 1234     # request tunnel 'ex.com' (DNS CNAME)\n"
    "   tavro http -auth='bob:bob' 80        # enforce basic auth on tunnel endpoint\n"
    "   tavro http -host-header=ex.com 80    # rewrite the Host header to 'ex.com'";

const char* tcpDescription =
    "Starts a tunnel which forwards all TCP traffic on a public port to a local\n"
    "   address. This is extremely useful for exposing services that run\n"
    "   non-HTTP traffic (ssh, sip, rdp, game servers, etc).\n"
    "\n"
    "   TCP tunnels bind a public address on the remote tavro server. To get a\n"
    "   stable address, pass --remote-addr; the address must be reserved for\n"
    "   your account before you can use it.\n"
    "\n"
    "EXAMPLES:\n"
    "   tavro tcp 22                          # forward tavro tcp port to port 22\n"
    "   tavro tcp --remote-addr 1.tcp.tavro.io:20301 5000  # bind a reserved address for a game server";

const char* tlsDescription =
    "Starts a tunnel listening for TLS traffic on port 443 with a specific hostname.\n"
    "   The SNI extension field of the TLS handshake decides which tunnel a\n"
    "   connection matches. The tavro server does not terminate TLS, so any\n"
    "   protocol may run inside it.\n"
    "\n"
    "   With a key and certificate (-key and -crt), tavro terminates the TLS\n"
    "   traffic itself before forwarding it; otherwise the traffic is\n"
    "   forwarded still encrypted. TLS tunnels are recommended only together\n"
    "   with -hostname: other uses give certificate mismatch warnings.\n"
    "\n"
    "EXAMPLES:\n"
    "   tavro tls -hostname=foo.com 443         # forward TLS traffic for foo.com to port 443\n"
    "   tavro tls -subdomain=bar 1234           # forward TLS traffic for bar.tavro.io to port 1234\n"
    "   tavro tls -hostname=foo.com -crt=foo.crt -key=foo.key 80  # terminate TLS here";

const char* startDescription =
    "Starts tunnels by name from the configuration file. You may specify any\n"
    "   number of tunnel names. You may start all tunnels in the configuration\n"
    "   file with the --all switch.\n"
    "\n"
    "EXAMPLES:\n"
    "   tavro start dev          # start tunnel named 'dev' in the configuration file\n"
    "   tavro start web blog     # start tunnels named 'web' and 'blog'\n"
    "   tavro start --all        # start all tunnels defined in the configuration file";

const char* authtokenDescription =
    "The authtoken command modifies your configuration file to include\n"
    "   the specified authtoken. By default, this configuration file is located\n"
    "   at ~/.tavro2/tavro.yml.\n"
    "\n"
    "   The tavro.io service requires that you sign up for an account to use\n"
    "   many advanced service features. To associate your client with an\n"
    "   account, it must pass a secret token when it starts. Saving the token\n"
    "   in the configuration file spares you passing it on every invocation.\n"
    "\n"
    "EXAMPLE:\n"
    "   tavro authtoken BDZ7ufpJCZbSt4WBa2fH3Mf5Rtg6vSE";

const char* updateDescription = "tavro will check for a newer version, download it and replace the running\n"
                                "   executable after cryptographically verifying the update. The directory\n"
                                "   of the executable must be writable by the user, which may need root or\n"
                                "   Administrator rights.\n"
                                "\n"
                                "EXAMPLES:\n"
                                "   tavro update                  # update to the newest stable version\n"
                                "   tavro update -channel=beta    # update to the newest beta version";

} // namespace

// Commands are built in stages: own flags first, then the shared tunnel flags, then the logging
// flags, and sorting last.
App newApp() {
    App app;
    app.name = programName;
    app.usage = programUsage;
    app.version = versionText;

    Logged logged;
    logged.defaultTarget = "false"; // nothing is logged until the configuration says otherwise

    std::vector<Command> wrapped;
    Command http{"http", "start an HTTP tunnel", httpDescription, {}, runHTTP};
    // Assigning replaces the whole list, so it must come before tunnelWrapper and wrap, which
    // append to it.
    http.flags = {
        {"inspect", FlagKind::BoolTrue, "enable/disable http introspection"},
        {"auth", FlagKind::String, "enforce basic auth on tunnel endpoint, 'user:password'"},
        {"subdomain", FlagKind::String, "host tunnel on a custom subdomain"},
        {"hostname", FlagKind::String, "host tunnel on custom hostname (requires DNS CNAME)"},
        {"host-header", FlagKind::String, "set Host header; if 'rewrite' use local address hostname"},
        {"bind-tls", FlagKind::String, "listen for http, https or both: true/false/both", "both"},
    };
    Command start{
        "start", "start tunnels by name from the configuration file", startDescription, {}, runStart};
    start.flags = {
        {"all", FlagKind::Bool, "start all tunnels in the configuration file"},
        {"none", FlagKind::Bool, "start running no tunnels"},
    };
    Command tcp{"tcp", "start a TCP tunnel", tcpDescription, {}, runTCP};
    tcp.flags = {{"remote-addr", FlagKind::String, "bind remote address (requires you reserve an address)"}};
    Command tls{"tls", "start a TLS tunnel", tlsDescription, {}, runTLS};
    tls.flags = {
        {"subdomain", FlagKind::String, "host tunnel on a custom subdomain"},
        {"hostname", FlagKind::String, "tunnel on a custom hostname (requires CNAME of your DNS)"},
        {"crt", FlagKind::String, "path to a TLS certificate for TLS termination"},
        {"key", FlagKind::String, "path to a TLS key for TLS termination"},
        {"client-cas", FlagKind::String, "path to TLS certificate authority to verify client certs"},
    };
    // Each command is moved into wrapped at the end of its turn, so http, start, tcp and tls must
    // not be used after this loop.
    for (auto* c : {&http, &start, &tcp, &tls}) {
        tunnelWrapper(*c);
        wrapped.push_back(std::move(*c));
    }
    Command authtoken{
        "authtoken", "save authtoken to configuration file", authtokenDescription, {}, runAuthtoken};
    authtoken.flags = {
        {"config", FlagKind::String, "save in this config file, default: ~/.tavro2/tavro.yml"}};
    Command upd{"update", "update tavro to the latest version", updateDescription, {}, runUpdate};
    upd.flags = {{"channel", FlagKind::String, "update channel (stable, beta)", "stable"}};
    wrapped.push_back(std::move(authtoken));
    wrapped.push_back(std::move(upd));

    // Sorting follows wrap so that the logging flags take their place among the others in the help
    // instead of trailing at the end.
    for (auto& c : wrapped) {
        logged.wrap(c);
        cli::SortFlags(c);
        app.commands.push_back(std::move(c));
    }
    // Added after the loop, this command and credits get no logging flags and install no handler.
    app.commands.push_back({"version", "print the version string", "", {}, [](Context& ctx) {
                                ctx.app().print(std::string(programName) + " version " +
                                                std::string(versionText) + "\n");
                                return 0;
                            }});
    app.commands.push_back({"credits",
                            "prints author and licensing information",
                            "Displays program credits and license information.",
                            {},
                            runCredits});
    cli::SortCommands(app.commands);
    return app;
}

// Returns the exit status of the command; the extra hint is printed only after a run that ended
// with 0.
int runMain(const std::vector<std::string>& args) {
    App app = newApp();
    int status = app.Run(args);
    if (status != 0) return status;
    const char* trap = std::getenv("MOUSETRAP");
    // Only the exact text "1" turns the hint on. An unset variable gives a null pointer, which has
    // to be ruled out before the string_view is built from it.
    if (trap && std::string_view(trap) == "1") {
        app.print("\ntavro is a command line application, try typing 'tavro.exe http 80'\n");
        app.print("at this terminal prompt to expose port 80.\n");
    }
    return 0;
}

} // namespace tavro
