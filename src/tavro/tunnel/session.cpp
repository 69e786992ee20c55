/*
 * Drives the session as a few coroutines that meet in two channels and one shared record. Run
 * starts the connection and then waits on the stop channel, where Stop, a fatal refusal, a failed
 * configured tunnel or the end of the state changes leaves its reason. The reconnecting session
 * calls back into reconnect, which authenticates and, until the first success, decides whether a
 * failure is final. Changes go into the record through sync, and Notify wakes the notifier, which
 * copies the record into a new snapshot. State therefore lags slightly behind, while Get and
 * RemoveTunnel work on the record itself.
 */
#include "tavro/tunnel/session.h"

#include "lib/base/tcp_conn.h"
#include "lib/base/version.h"
#include "lib/tunnel/proto/unpack.h"
#include "tavro/dialer/session_dialer.h"
#include "tavro/tunnel/proxy_tunnel.h"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace tavro {

namespace {

// Takes the pointer by value, so the coroutine keeps the tunnel alive until its Run returns, even
// after RemoveTunnel has dropped the table's reference.
Task<void> runTunnel(TunnelPtr t) {
    co_await t->Run();
}

// The host name a bound HTTP tunnel was given.
std::string boundHostname(const client::RemoteBindConfig& rb) {
    // The options may be held as the typed struct or as a JSON object, so both forms are tried.
    if (auto* o = std::get_if<proto::HTTPOptions>(&rb.Opts)) return o->Hostname;
    if (auto* v = std::get_if<proto::bj::value>(&rb.Opts); v && v->is_object()) {
        if (auto* h = v->as_object().if_contains("Hostname"); h && h->is_string())
            return std::string(h->as_string());
    }
    return "";
}

} // namespace

std::string_view to_string(sessionStatus s) {
    switch (s) {
    case sessionStatus::connecting:
        return "connecting";
    case sessionStatus::online:
        return "online";
    case sessionStatus::reconnecting:
        return "reconnecting";
    case sessionStatus::shutdown:
        return "shutdown";
    }
    // A value that matches no case, such as 7 cast to the enum, ends the process here. With no
    // default label above, the compiler can warn when a new enumerator is left out.
    std::fputs("unreachable\n", stderr);
    std::abort();
}

// State() is non-null from the start, because state_ begins as an empty snapshot and is only ever
// replaced by a full one.
tunnelSession::tunnelSession(Private, const Executor& ex, std::shared_ptr<const Config> config,
                             std::shared_ptr<storage::inspectStore> store, tunnelSessionOptions opts)
    : ex_(ex), config_(std::move(config)), store_(std::move(store)), opts_(std::move(opts)),
      log_(log::New("obj", "tunSess")), metrics_(metrics::newTunnelMetrics(nullptr)),
      changes_(bus::Bitcast::NewBitcast(ex)), state_(std::make_shared<const tunnelSessionState>()),
      stop_(ex, 1), notify_(ex, 1) {}

TunnelSessionPtr newTunnelSession(const Executor& ex, std::shared_ptr<const Config> config,
                                  std::shared_ptr<storage::inspectStore> store, tunnelSessionOptions opts) {
    // make_shared needs a public constructor; the private tag type, which this friend function may
    // name, steers callers here.
    return std::make_shared<tunnelSession>(tunnelSession::Private{}, ex, std::move(config), std::move(store),
                                           std::move(opts));
}

Result<TunnelSessionPtr> newTunnelSession(const Executor& ex, std::shared_ptr<const Config> config,
                                          std::shared_ptr<storage::inspectStore> store) {
    // Reads the configuration before the pointer is moved on below, so config must not be null. A
    // dialer error is returned and no session is built.
    auto d = dialer::NewSessionDialer(*config, log::New("obj", "tunSess"));
    if (!d) return fail(d.error());
    tunnelSessionOptions opts;
    opts.dialer = dialer::dialFunc(*d);
    return newTunnelSession(ex, std::move(config), std::move(store), std::move(opts));
}

void tunnelSession::sendStop(std::optional<Error> reason) {
    // While a reason is still waiting in the single slot, a later one is dropped. An empty reason
    // is a requested stop and makes Run return success.
    trySend(stop_, std::move(reason));
}

void tunnelSession::Notify() {
    // One waiting notice is enough, because publish copies the whole record and not a single
    // change.
    trySend(notify_);
}

Task<bus::BitSub> tunnelSession::Sub() {
    auto s = co_await changes_->Sub();
    co_return s;
}

Task<void> tunnelSession::Unsub(bus::BitSub s) {
    co_await changes_->Unsub(std::move(s));
}

Task<Result<void>> tunnelSession::Run() {
    auto self = shared_from_this();
    // Must be set before the notifier is spawned: its loop ends as soon as it sees this false.
    running_ = true;
    spawn(ex_, notifier(self), "tunnel session notifier");
    // A Stop that came before Run is waiting in the queue: connect nothing.
    if (!stop_.ready()) start();

    // Run stays here for the life of the session; connecting, authenticating and binding happen in
    // other coroutines.
    auto got = co_await recv(stop_);
    std::optional<Error> reason;
    if (got) reason = std::move(*got);
    if (reason)
        log_.Error("session closing", "err", reason);
    else
        log_.Info("session closing", "err", reason);

    // Both flags change before the notice is sent, so the notifier it wakes finds running_ false
    // and leaves instead of publishing again.
    closed_ = true;
    running_ = false;
    trySend(notify_); // lets the notifier see that it is over
    // Null when a Stop before Run kept start() from creating a session.
    auto sess = sync([](syncSessionState& st) { return st.sess; });
    if (sess) (void)sess->Close();

    if (reason) co_return fail(*reason);
    co_return Result<void>{};
}

void tunnelSession::start() {
    if (closed_) return; // stopped before it began
    const Config& cfg = *config_;
    // Filled in before the reconnecting session is created, because its callback sends this
    // record. The cookie stays empty until a first answer supplies one.
    authExtra_ = proto::AuthExtra{};
    authExtra_.OS = buildOS();
    authExtra_.Arch = buildArch();
    authExtra_.Version = versionText;
    authExtra_.Authtoken = cfg.Authtoken;
    authExtra_.Hostname = cfg.TLSConfig.ServerName;
    authExtra_.UserAgent = "tavro/2";
    authExtra_.Metadata = cfg.Metadata;
    authExtra_.Cookie = "";

    auto changes = std::make_shared<client::StateChanges>(ex_, 0);
    spawn(ex_, handleSessionUpdates(shared_from_this(), changes), "tunnel session updates");

    // The callback holds only a weak pointer: this object owns the reconnecting session, so a
    // shared one in its callback would make a cycle that keeps both alive.
    client::ReconnectCallback cb = [weak = weak_from_this()](client::SessionPtr s) {
        return onReconnect(weak, std::move(s));
    };
    auto sess = client::NewReconnectingSession(ex_, opts_.dialer, changes, std::move(cb), opts_.settings);
    // From here on StartTunnel no longer fails with "not ready yet", even if the connection is
    // still being made.
    sync([&](syncSessionState& st) { st.sess = sess; });
}

Task<Result<void>> tunnelSession::onReconnect(std::weak_ptr<tunnelSession> weak, client::SessionPtr sess) {
    // The lock keeps the object alive across the await below; if it is already gone, the new
    // connection is refused with an error.
    auto self = weak.lock();
    if (!self) co_return fail("tunnel session closed");
    auto r = co_await self->reconnect(std::move(sess));
    co_return r;
}

// Authenticates one new connection and returns the outcome to the reconnecting session. Until the
// first success a fatal refusal also stops the whole session; after it, the same refusal is only
// returned.
Task<Result<void>> tunnelSession::reconnect(client::SessionPtr sess) {
    Result<void> result;
    bool fatal = false;

    // A copy is moved into Auth, because authExtra_ is needed again for the next reconnection.
    proto::AuthExtra extra = authExtra_;
    auto auth = co_await sess->Auth(std::move(extra));
    // Without a text in resp.Error the failure keeps its own error and is not fatal. The
    // comparison below is exact, so any other server text is fatal.
    if (!auth.ok()) {
        log_.Error("failed to auth", "err", *auth.err);
        Error err = *auth.err;
        if (!auth.resp.Error.empty()) {
            // A refusal by the server ends the agent unless the server only
            // had trouble of its own.
            err = Error(auth.resp.Error);
            fatal = auth.resp.Error != "internal server error";
        }
        result = fail(err);
    } else {
        proto::AuthRespExtra respExtra;
        auto unpacked = proto::Unpack(auth.resp.Extra, respExtra);
        // An unreadable answer fails this attempt but leaves fatal false, so it does not stop the
        // session.
        if (!unpacked) {
            log_.Error("failed to unpack AuthRespExtra", "err", unpacked.error());
            result = fail("AuthRespExtra format invalid: " + unpacked.error().message());
        } else {
            sync([&](syncSessionState& st) {
                st.version = respExtra.Version;
                st.planName = respExtra.PlanName;
                st.accountName = respExtra.AccountName;
            });
            // The next authentication, after a reconnection, carries it.
            authExtra_.Cookie = respExtra.Cookie;
            log_.Info("tunnel session started");
            Notify();
            // The tunnels are spawned, not awaited, so that binding them does not hold back this
            // callback's result. The flag is set further down, which is why it still reads false
            // on the first success.
            if (!startedOnce_) {
                for (const auto& [name, def] : config_->Tunnels)
                    spawn(ex_, startConfigured(shared_from_this(), def), "start configured tunnel");
            }
        }
    }

    if (!startedOnce_) {
        if (!result && fatal) sendStop(result.error());
        if (result) startedOnce_ = true;
    }
    co_return result;
}

Task<void> tunnelSession::startConfigured(std::shared_ptr<tunnelSession> self, TunnelConfigPtr def) {
    auto r = co_await self->StartTunnel(std::move(def));
    // One configured tunnel that fails ends the whole session, whereas a direct caller of
    // StartTunnel just gets the error back. If several fail, the first reason waiting is kept.
    if (!r) self->sendStop(r.error());
}

Task<void> tunnelSession::handleSessionUpdates(std::shared_ptr<tunnelSession> self,
                                               std::shared_ptr<client::StateChanges> q) {
    for (;;) {
        auto change = co_await recv(*q);
        // An empty receive means no more changes will come, so the loop ends and the session is
        // stopped below with the last error.
        if (!change) break;
        self->sync([&](syncSessionState& st) {
            // A change without an error means online and also clears the earlier error; one with
            // an error means reconnecting.
            st.lastErr = *change;
            st.status = *change ? sessionStatus::reconnecting : sessionStatus::online;
        });
        self->Notify();
    }
    auto last = self->sync([&](syncSessionState& st) {
        self->log_.Info("tunnel session closing permanently", "err", st.lastErr);
        return st.lastErr;
    });
    self->sendStop(std::move(last));
}

namespace {

// The options as they may be logged: a basic-auth password never is.
proto::BindOpts redacted(proto::BindOpts opts) {
    // Works on a by-value copy, so the options sent to the server keep the real password:
    // "alice:hunter22" is logged as "alice:REDACTED".
    if (auto* http = std::get_if<proto::HTTPOptions>(&opts); http && !http->Auth.empty()) {
        auto colon = http->Auth.find(':');
        http->Auth = http->Auth.substr(0, colon) + ":REDACTED";
    }
    return opts;
}

} // namespace

Task<Result<TunnelPtr>> tunnelSession::StartTunnel(TunnelConfigPtr definition) {
    // Copied out of the record first, because Listen is awaited and sync must not span an await.
    auto sess = sync([](syncSessionState& st) { return st.sess; });
    if (!sess) co_return fail("tunnel session not ready yet");

    // Kept by the reconnecting session and sent again on every re-bind, so
    // the token filled in below travels with the re-binds.
    auto extra = std::make_shared<proto::BindExtra>();
    extra->Balance = definition->balance();
    extra->Token = "";

    std::string protoName = definition->protoName();
    proto::BindOpts opts = definition->tunnelOpts();
    // The log text has to be made now, since opts is moved into Listen on the next line.
    std::string optsText = proto::TypedText(redacted(opts));
    auto bound = co_await sess->Listen(protoName, std::move(opts), extra);
    std::optional<Error> err;
    if (!bound) err = bound.error();
    log_.Debug("start tunnel listen", "name", definition->name(), "proto", protoName, "opts", optsText, "err",
               err);
    if (!bound) co_return fail(bound.error());
    client::TunnelPtr t = std::move(*bound);

    proto::BindRespExtra respExtra;
    auto unpacked = proto::Unpack(t->RemoteBindConfig().Extra, respExtra);
    // Not an error for the caller: the tunnel is bound and works, but its re-binds will carry an
    // empty token.
    if (!unpacked) {
        std::string domain = config_->ServerAddr;
        // "tunnel.test:443" becomes "tunnel.test"; an address that does not split is shown as it
        // stands.
        if (auto hp = splitHostPort(domain); hp && !hp->host.empty()) domain = hp->host;
        std::string msg =
            "failed to unpack BindRespExtra, this could cause failed reconnections on " + domain;
        log_.Warn(msg, "err", unpacked.error());
    } else {
        extra->Token = respExtra.Token;
    }

    // The twin is started through StartTunnel as well, but with BindTLS "false", so the recursion
    // ends after one level.
    if (auto* h = dynamic_cast<const httpConfig*>(definition.get()); h && h->BindTLS == "both") {
        auto twin = co_await startTwin(*h, t);
        if (!twin) {
            // The first binding is not in the table yet, so it is closed here; otherwise half of
            // the pair would stay bound after the error.
            auto closed = co_await t->Close();
            (void)closed;
            co_return fail(twin.error());
        }
    }

    auto pt = std::make_shared<proxyTunnel>(t, definition, shared_from_this());
    TunnelPtr started = pt;
    // Entered before the tunnel is spawned, so Get finds it as soon as this returns. A tunnel of
    // the same name is replaced in the table.
    sync([&](syncSessionState& st) { st.tunnels[definition->name()] = started; });
    Notify();
    spawn(ex_, runTunnel(started), "proxy tunnel");
    co_return started;
}

Task<Result<void>> tunnelSession::startTwin(const httpConfig& first, const client::TunnelPtr& bound) {
    auto twin = std::make_shared<httpConfig>();
    twin->BindTLS = "false";
    // Uses the name the server actually bound, so that both tunnels answer on the same host even
    // when none was configured.
    twin->Hostname = boundHostname(bound->RemoteBindConfig());
    twin->Addr = first.Addr;
    twin->Inspect = first.Inspect;
    twin->Auth = first.Auth;
    twin->HostHeader = first.HostHeader;
    // The suffix gives the twin its own table entry: "command_line" gets "command_line (http)"
    // beside it.
    auto checked = twin->scrub(first.Name + " (http)", config_->InspectDBSize);
    if (!checked) co_return fail(checked.error());
    TunnelConfigPtr def = twin;
    auto r = co_await StartTunnel(std::move(def));
    if (!r) co_return fail(r.error());
    co_return Result<void>{};
}

Result<TunnelPtr> tunnelSession::Get(const std::string& name) {
    // Looks in the live record, so a tunnel is found here before the next snapshot shows it.
    auto t = sync([&](syncSessionState& st) -> TunnelPtr {
        auto it = st.tunnels.find(name);
        return it == st.tunnels.end() ? nullptr : it->second;
    });
    if (!t) return fail(fmt::format("no tunnel with name: '{}'", name));
    return t;
}

// Takes the entry out of the table and hands it to the caller; it does not stop the tunnel.
Result<TunnelPtr> tunnelSession::RemoveTunnel(const std::string& name) {
    auto t = sync([&](syncSessionState& st) -> TunnelPtr {
        auto it = st.tunnels.find(name);
        if (it == st.tunnels.end()) return nullptr;
        // Moved out first, because erase destroys the map's own pointer.
        TunnelPtr found = std::move(it->second);
        st.tunnels.erase(it);
        return found;
    });
    Notify();
    if (!t) {
        log_.Warn(fmt::format("can't remove tunnel that doesn't exist: {}", name));
        return fail(fmt::format("no tunnel with name: '{}'", name));
    }
    return t;
}

Task<void> tunnelSession::notifier(std::shared_ptr<tunnelSession> self) {
    // Publishes when something changed, but not sooner than publishMin after
    // the last time, and at the latest publishMax after it, so rates and
    // gauges stay current even when nothing happens.
    auto last = Clock::now() - self->opts_.publishMin;
    while (self->running_) {
        // With the defaults of 50 and 1000 ms, last starts 50 ms in the past, so the first wait is
        // at most 950 ms and a notice during it is published without delay. Later, a notice 10 ms
        // after a publish is held for another 40 ms.
        auto wait = last + self->opts_.publishMax - Clock::now();
        if (wait > Clock::duration::zero()) {
            auto notice = recv(self->notify_);
            auto got = co_await withTimeout(std::move(notice), wait);
            (void)got;
        }
        // Checked again after each wait, because Run may have ended while this coroutine was
        // suspended.
        if (!self->running_) break;
        auto earliest = last + self->opts_.publishMin;
        if (auto now = Clock::now(); now < earliest) co_await sleepFor(earliest - now);
        if (!self->running_) break;
        last = Clock::now();
        co_await self->publish();
    }
}

Task<void> tunnelSession::publish() {
    auto st = std::make_shared<tunnelSessionState>();
    sync([&](syncSessionState& s) {
        st->Status = s.status;
        st->LastError = s.lastErr;
        st->Tunnels = s.tunnels;
        st->Version = s.version;
        st->PlanName = s.planName;
        st->AccountName = s.accountName;
    });
    st->Metrics = metrics_->Snapshot();
    // The new snapshot is in place before subscribers are told, so one that wakes reads the new
    // state. Readers holding the old pointer keep an unchanged copy.
    state_ = std::move(st);
    co_await changes_->Notify();
}

} // namespace tavro
