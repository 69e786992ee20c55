// Test helper: a scripted tunnel server on loopback TCP, built on the
// multiplexer in the server role. It answers Auth, Bind and Unbind, echoes
// heartbeats (or stays silent), opens proxied streams with a proxy header and
// can drop its connection, and it records everything the agent sent.
#pragma once

#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"
#include "lib/tunnel/proto/io.h"
#include "mux/typed.h"

#include <array>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace tavro::client::testing {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Marks a heartbeat stream: handle echoes on it instead of reading a request, and keeps it out of
// requestTypes.
inline constexpr mux::StreamType heartbeatType = 0xFFFFFFFF;

// Polls pred every millisecond until it holds or limit passes.
template <class Pred> Task<bool> eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    // The deadline is looked at only after pred has failed, so a condition that became true during
    // the last sleep still counts.
    auto until = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > until) co_return false;
        co_await sleepFor(1ms);
    }
    co_return true;
}

// Each connection gets a coroutine that accepts its streams, and each stream one that handles it.
// These coroutines hold the server by shared_ptr, so it must already be owned by one when start or
// serve is called. Script fields are read when they are needed, so a test can change them between
// requests.
class ScriptedServer : public std::enable_shared_from_this<ScriptedServer> {
public:
    // Port 0 lets the system pick a free port, which addr then reports. The acceptor listens from
    // here on, so a dial made before start waits in the backlog.
    explicit ScriptedServer(Executor ex) : acc_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
        addr = "127.0.0.1:" + std::to_string(acc_.local_endpoint().port());
    }

    // Script. silentConnections: the next that many connections never echo a
    // heartbeat. refuseBinds: the next that many binds are refused.
    int silentConnections = 0;
    int refuseBinds = 0;
    // When false, a bind is recorded but gets no answer, and its stream is drained until it ends.
    bool answerBinds = true;
    // Copied into the Error of each auth answer; unbindError does the same for unbinds.
    std::string authError;
    std::string unbindError;

    // Record.
    std::string addr;
    int connections = 0;
    std::vector<mux::StreamType> requestTypes; // heartbeat streams left out
    std::vector<proto::Auth> auths;
    std::vector<proto::Bind> binds;
    std::vector<proto::Unbind> unbinds;
    // Heartbeats on silent connections count too.
    int heartbeatsSeen = 0;

    void start() { spawn(acc_.get_executor(), acceptLoop(shared_from_this()), "scripted server"); }

    // Serves a connection made elsewhere.
    void serve(tavro::ConnPtr transport) {
        ++connections;
        // Silence is settled once per connection: with silentConnections = 1 the first connection
        // never echoes and the one after it does.
        bool silent = silentConnections > 0;
        if (silent) --silentConnections;
        auto ts = std::make_shared<mux::TypedStreamSession>(mux::Server(acc_.get_executor(), transport));
        sessions_.push_back(ts);
        spawn(acc_.get_executor(), serveSession(shared_from_this(), ts, silent), "scripted session");
    }

    std::function<Task<Result<tavro::ConnPtr>>()> dialer() const {
        // Copies the address rather than the server, so the dialer neither keeps the server alive
        // nor depends on it.
        return [a = addr]() { return dialTcp(a); };
    }

    // Drops the newest connection.
    void drop() {
        // The closed session stays in the list, so a second drop before a new connection arrives
        // closes the same one again.
        if (!sessions_.empty()) (void)sessions_.back()->Close();
    }
    void stop() {
        error_code ec;
        // Ends the pending accept with an error, which is how acceptLoop finishes.
        acc_.close(ec);
        for (auto& s : sessions_)
            (void)s->Close();
    }

    // Opens a proxied stream on the newest connection: any type but the
    // heartbeat's, then the proxy header.
    Task<Result<tavro::ConnPtr>> openProxied(const char* tunnelId, const char* clientAddr) {
        // At least one connection must have been served by now, since back() on an empty vector is
        // undefined.
        auto ts = sessions_.back();
        auto s = co_await ts->OpenTypedStream(7);
        if (!s) co_return fail(s.error());
        tavro::ConnPtr c = *s;
        proto::ProxyHeader h{tunnelId, clientAddr};
        auto w = co_await proto::WriteProxyHeader(*c, std::move(h));
        if (!w) co_return fail(w.error());
        co_return c;
    }
    // Opens a stream of the given type with raw bytes after the type.
    Task<Result<tavro::ConnPtr>> openRaw(mux::StreamType type, const char* bytes, std::size_t n) {
        auto ts = sessions_.back();
        auto s = co_await ts->OpenTypedStream(type);
        if (!s) co_return fail(s.error());
        tavro::ConnPtr c = *s;
        // With n = 0 the peer sees just the stream's type, and the stream stays open.
        if (n > 0) {
            auto w = co_await c->Write(asio::buffer(bytes, n));
            if (!w) co_return fail(w.error());
        }
        co_return c;
    }

private:
    static Task<void> acceptLoop(std::shared_ptr<ScriptedServer> self) {
        for (;;) {
            auto [ec, sock] = co_await self->acc_.async_accept(nothrow);
            if (ec) co_return;
            self->serve(std::make_shared<TcpConn>(std::move(sock)));
        }
    }

    static Task<void> serveSession(std::shared_ptr<ScriptedServer> self,
                                   std::shared_ptr<mux::TypedStreamSession> ts, bool silent) {
        for (;;) {
            auto s = co_await ts->AcceptTypedStream();
            if (!s) co_return;
            // A coroutine per stream keeps a delayed or unanswered bind from holding up heartbeats
            // and other requests.
            spawn(ts->session()->executor(), handle(self, std::move(*s), silent), "scripted stream");
        }
    }

    static Task<void> handle(std::shared_ptr<ScriptedServer> self, mux::TypedStreamPtr s, bool silent) {
        auto type = s->StreamType();
        if (type == heartbeatType) {
            std::array<char, 4> b{};
            for (;;) {
                // One heartbeat is 4 bytes, and ReadFull gathers them even if they arrive in
                // pieces.
                auto r = co_await ReadFull(*s, asio::buffer(b));
                if (!r) co_return;
                ++self->heartbeatsSeen;
                // Silent connections keep reading, so the agent's writes succeed and the missing
                // echo is the only sign of trouble.
                if (silent) continue;
                auto w = co_await s->Write(asio::buffer(b));
                if (!w) co_return;
            }
        }
        // Recorded before the message is read, so a request that cannot be read still shows its
        // type here. Types without a branch below are recorded and get no answer.
        self->requestTypes.push_back(type);
        if (type == proto::AuthReq) {
            auto req = co_await proto::ReadMsg<proto::Auth>(*s);
            if (!req) co_return;
            self->auths.push_back(*req);
            proto::AuthResp resp;
            resp.Version = "srv-1";
            // An agent without an id becomes "c-1"; one that reconnects with its id gets the same
            // id back.
            resp.ClientId = req->ClientId.empty() ? "c-1" : req->ClientId;
            resp.Error = self->authError;
            // The cookie follows the number of auths so far, this one included: "cookie-1", then
            // "cookie-2". A test can thus tell which answer the agent is using.
            resp.Extra = bj::object{{"Version", "srv-1"},
                                    {"Cookie", "cookie-" + std::to_string(self->auths.size())},
                                    {"AccountName", "acct"},
                                    {"PlanName", "free"}};
            auto w = co_await proto::WriteMsg(*s, std::move(resp));
            (void)w;
        } else if (type == proto::BindReq) {
            auto req = co_await proto::ReadMsg<proto::Bind>(*s);
            if (!req) co_return;
            self->binds.push_back(*req);
            if (!self->answerBinds) {
                std::array<char, 64> b{};
                for (;;) {
                    auto r = co_await s->Read(asio::buffer(b));
                    if (!r) co_return;
                }
            }
            // The grant is made before any delay, so ids and refusals follow the order in which
            // binds were read, even when a "slow" bind is answered after a later one.
            proto::BindResp resp = self->grant(*req);
            if (grantedSubdomain(*req) == "slow") co_await sleepFor(30ms);
            auto w = co_await proto::WriteMsg(*s, std::move(resp));
            (void)w;
        } else if (type == proto::UnbindReq) {
            auto req = co_await proto::ReadMsg<proto::Unbind>(*s);
            if (!req) co_return;
            self->unbinds.push_back(*req);
            proto::UnbindResp resp;
            resp.Error = self->unbindError;
            auto w = co_await proto::WriteMsg(*s, std::move(resp));
            (void)w;
        }
    }

    // Gives an empty string when Opts holds no JSON object, or when "Subdomain" is missing or not
    // a string.
    static std::string grantedSubdomain(const proto::Bind& req) {
        if (auto* v = std::get_if<bj::value>(&req.Opts); v && v->is_object()) {
            if (auto* sd = v->as_object().if_contains("Subdomain"); sd && sd->is_string())
                return std::string(sd->as_string());
        }
        return "";
    }

    // A refusal uses up one of refuseBinds and returns before an id is assigned, so it leaves no
    // gap in the tunnel numbers.
    proto::BindResp grant(const proto::Bind& req) {
        proto::BindResp resp;
        if (refuseBinds > 0) {
            --refuseBinds;
            resp.Error = "bind refused";
            return resp;
        }
        std::string id = req.ClientId;
        // New tunnels become "t1", "t2" and so on; a bind that brings its own id keeps it and does
        // not advance the counter.
        if (id.empty()) id = "t" + std::to_string(++tunnels_);
        resp.ClientId = id;
        resp.Proto = req.Proto;
        std::string sub = grantedSubdomain(req);
        if (req.Proto == "tcp") {
            resp.URL = "tcp://tunnel.test:12345";
            resp.Opts = bj::value(bj::object{{"Addr", "198.51.100.4:12345"}});
        } else {
            std::string host = (sub.empty() ? id : sub) + ".tunnel.test";
            resp.URL = req.Proto + "://" + host;
            resp.Opts = bj::value(bj::object{{"Hostname", host}, {"Auth", ""}, {"Subdomain", sub}});
        }
        resp.Extra = bj::object{{"Token", "tok-" + id}};
        return resp;
    }

    asio::ip::tcp::acceptor acc_;
    // In order of arrival, so back() is the newest.
    std::vector<std::shared_ptr<mux::TypedStreamSession>> sessions_;
    int tunnels_ = 0;
};

} // namespace tavro::client::testing
