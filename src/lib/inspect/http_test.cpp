#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/base/testing.h"
#include "lib/inspect/conn.h"
#include "lib/inspect/http.h"
#include "lib/inspect/pipe.h"
#include "log/log.h"

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <random>

using namespace tavro;
using namespace tavro::inspect;
using namespace std::chrono_literals;
namespace http = boost::beast::http;

namespace {

constexpr auto patience = 10s;

// Both ends of a loopback TCP connection.
std::pair<ConnPtr, ConnPtr> tcpPair(const Executor& ex) {
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket c(ex);
    c.connect(acc.local_endpoint());
    auto s = acc.accept();
    return {std::make_shared<TcpConn>(std::move(c)), std::make_shared<TcpConn>(std::move(s))};
}

// A public client talking to a server whose end of the connection is
// captured (the server's view, as the proxy uses it).
struct Rig {
    ConnPtr client;
    ConnPtr wrapped;
    std::vector<RequestPtr> reqs;
    std::vector<ResponsePtr> resps;
    std::vector<std::string> logs; // one logfmt line per record
    std::unique_ptr<Signal> changed;
};

Task<void> onRequest(Rig* rig, RequestPtr r) {
    rig->reqs.push_back(std::move(r));
    trySend(*rig->changed);
    co_return;
}
Task<void> onResponse(Rig* rig, ResponsePtr r) {
    rig->resps.push_back(std::move(r));
    trySend(*rig->changed);
    co_return;
}

// invert false captures on the client's end instead: requests are what it
// writes, responses what it reads. The rig then swaps the names, so tests
// read the same either way.
std::unique_ptr<Rig> makeRig(const Executor& ex, std::int64_t maxSize, bool reqCallback = true,
                             bool invert = true) {
    auto rig = std::make_unique<Rig>();
    rig->changed = std::make_unique<Signal>(ex, 1);
    auto [client, server] = tcpPair(ex);
    if (!invert) std::swap(client, server);
    rig->client = client;
    Rig* r = rig.get();
    auto logger = log::New("test", "capture");
    auto fmt = log::LogfmtFormat();
    logger.SetHandler(log::FuncHandler([r, fmt](const log::Record& rec) -> Result<void> {
        r->logs.push_back(fmt(rec));
        return {};
    }));
    HTTPArgs args;
    args.Conn = server;
    if (reqCallback) args.ReqCallback = [r](RequestPtr q) { return onRequest(r, std::move(q)); };
    args.RespCallback = [r](ResponsePtr q) { return onResponse(r, std::move(q)); };
    args.MaxSize = maxSize;
    args.Logger = logger;
    args.Invert = invert;
    rig->wrapped = HTTP(ex, std::move(args));
    if (!invert) std::swap(rig->client, rig->wrapped);
    return rig;
}

int countLogs(const Rig& rig, std::string_view msg) {
    std::string needle = "msg=" + std::string(msg);
    if (msg.find(' ') != std::string_view::npos) needle = "msg=\"" + std::string(msg) + "\"";
    int n = 0;
    for (const auto& l : rig.logs)
        n += l.find(needle) != std::string::npos;
    return n;
}

Task<bool> waitRecords(Rig* rig, std::size_t nreq, std::size_t nresp) {
    while (rig->reqs.size() < nreq || rig->resps.size() < nresp) {
        auto op = recv(*rig->changed);
        auto r = co_await withTimeout(std::move(op), patience);
        if (!r) co_return false;
    }
    co_return true;
}

// Helpers take pointers: nothing with a destructor is passed into a
// co_await expression.
Task<std::string> readN(tavro::Conn* c, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        auto op = c->Read(asio::buffer(out.data() + got, n - got));
        auto r = co_await withTimeout(std::move(op), patience);
        if (!r || !*r) {
            ADD_FAILURE() << "read " << got << " of " << n << " bytes";
            out.resize(got);
            co_return out;
        }
        got += **r;
    }
    co_return out;
}

Task<void> writeAll(tavro::Conn* c, const std::string* s) {
    auto op = c->Write(asio::buffer(*s));
    auto r = co_await withTimeout(std::move(op), patience);
    EXPECT_TRUE(r && *r) << "write of " << s->size() << " bytes";
}

std::size_t headLen(std::string_view msg) {
    return msg.find("\r\n\r\n") + 4;
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& ch : s)
        ch = static_cast<char>(rng());
    return s;
}

// Client sends req, the server reads it and answers resp, the client reads
// the answer; both sides see exactly what the other sent.
Task<void> exchange(Rig* rig, const std::string* req, const std::string* resp) {
    co_await writeAll(rig->client.get(), req);
    auto seen = co_await readN(rig->wrapped.get(), req->size());
    EXPECT_EQ(seen, *req);
    co_await writeAll(rig->wrapped.get(), resp);
    auto back = co_await readN(rig->client.get(), resp->size());
    EXPECT_EQ(back, *resp);
}

TEST(Capture, RoundTripRecordsHoldBoundedCopiesAndFullSizes) {
    const std::string req =
        "POST /upload/file?x=1 HTTP/1.1\r\nHost: example.test\r\nContent-Length: 11\r\n\r\nhello world";
    const std::string resp = "HTTP/1.1 201 Created\r\nContent-Length: 4\r\nX-A: b\r\n\r\ndone";
    const std::size_t reqHead = headLen(req), respHead = headLen(resp);
    struct Case {
        std::int64_t maxSize;
        bool invert;
    };
    for (auto [maxSize, invert] : {Case{0, true}, Case{10, true}, Case{std::int64_t(reqHead + 3), true},
                                   Case{1 << 20, true}, Case{1 << 20, false}}) {
        SCOPED_TRACE(testing::Message() << "maxSize " << maxSize << " invert " << invert);
        asio::io_context io;
        auto rig = makeRig(io.get_executor(), maxSize, true, invert);
        runAwait(io, [](Rig* rig, const std::string* req, const std::string* resp) -> Task<void> {
            co_await exchange(rig, req, resp);
            bool got = co_await waitRecords(rig, 1, 1);
            EXPECT_TRUE(got);
        }(rig.get(), &req, &resp));

        ASSERT_EQ(rig->reqs.size(), 1u);
        ASSERT_EQ(rig->resps.size(), 1u);
        const auto& q = *rig->reqs[0];
        ASSERT_TRUE(q.Request);
        EXPECT_EQ(q.Request->method(), http::verb::post);
        EXPECT_EQ(q.Request->target(), "/upload/file?x=1");
        EXPECT_EQ((*q.Request)[http::field::host], "example.test");
        EXPECT_EQ(q.Size, std::int64_t(req.size()));
        EXPECT_EQ(q.BodySize, 11);
        auto keep = std::min<std::size_t>(maxSize, req.size());
        EXPECT_EQ(q.Captured, req.substr(0, keep));
        EXPECT_EQ(q.CapturedBody(), keep > reqHead ? req.substr(reqHead, keep - reqHead) : "");
        EXPECT_LE(q.HeaderDone, q.BodyDone);

        const auto& s = *rig->resps[0];
        EXPECT_EQ(s.Request, q.Request); // the same parsed request
        ASSERT_TRUE(s.Response);
        EXPECT_EQ(s.Response->result_int(), 201);
        EXPECT_FALSE(s.Provisional());
        EXPECT_EQ(s.Size, std::int64_t(resp.size()));
        EXPECT_EQ(s.BodySize, std::int64_t(resp.size() - respHead));
        keep = std::min<std::size_t>(maxSize, resp.size());
        EXPECT_EQ(s.Captured, resp.substr(0, keep));
        EXPECT_EQ(s.CapturedBody(), keep > respHead ? resp.substr(respHead, keep - respHead) : "");
        EXPECT_EQ(countLogs(*rig, "got request"), 1);
        EXPECT_EQ(countLogs(*rig, "got response for request"), 1);
    }
}

// Three requests in one packet, three responses in one packet: chunked
// framing (with an extension and a trailer), a HEAD whose response announces
// a length but has no body, and a plain one.
TEST(Capture, PipelinedChunkedAndHeadMessagesAreSplitExactly) {
    const std::vector<std::string> reqs = {
        "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
        "HEAD /h HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /g HTTP/1.1\r\nHost: a\r\n\r\n",
    };
    const std::vector<std::string> resps = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
        "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
    };
    const std::string req = reqs[0] + reqs[1] + reqs[2];
    asio::io_context io;
    auto rig = makeRig(io.get_executor(), 1 << 20);
    runAwait(io, [](Rig* rig, const std::string* req, const std::vector<std::string>* resps) -> Task<void> {
        co_await writeAll(rig->client.get(), req);
        auto seen = co_await readN(rig->wrapped.get(), req->size());
        EXPECT_EQ(seen, *req);
        // The answers go out in one gathered write.
        std::vector<asio::const_buffer> bufs;
        std::string all;
        for (const auto& r : *resps) {
            bufs.push_back(asio::buffer(r));
            all += r;
        }
        auto w = co_await rig->wrapped->Writev(bufs);
        EXPECT_TRUE(w && *w == all.size());
        auto back = co_await readN(rig->client.get(), all.size());
        EXPECT_EQ(back, all);
        bool got = co_await waitRecords(rig, 3, 3);
        EXPECT_TRUE(got);
    }(rig.get(), &req, &resps));

    ASSERT_EQ(rig->reqs.size(), 3u);
    ASSERT_EQ(rig->resps.size(), 3u);
    for (std::size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rig->reqs[i]->Captured, reqs[i]);
        EXPECT_EQ(rig->reqs[i]->Size, std::int64_t(reqs[i].size()));
        EXPECT_EQ(rig->resps[i]->Captured, resps[i]);
        EXPECT_EQ(rig->resps[i]->Size, std::int64_t(resps[i].size()));
        EXPECT_EQ(rig->resps[i]->Request, rig->reqs[i]->Request);
    }
    // Chunked framing counts as body.
    EXPECT_EQ(rig->reqs[0]->CapturedBody(), reqs[0].substr(headLen(reqs[0])));
    EXPECT_EQ(rig->resps[0]->BodySize, std::int64_t(resps[0].size() - headLen(resps[0])));
    EXPECT_EQ(rig->resps[1]->BodySize, 0);
    EXPECT_EQ(rig->resps[2]->Response->result_int(), 404);

    // The heads keep their fields as written and in order; a trailer is not
    // one of them.
    using Fields = std::vector<std::pair<std::string, std::string>>;
    auto fields = [](const auto& head) {
        Fields out;
        for (auto f : head)
            out.emplace_back(f.name_string(), f.value());
        return out;
    };
    const auto& chunked = *rig->reqs[0]->Request;
    EXPECT_EQ(fields(chunked), (Fields{{"Host", "a"}, {"Transfer-Encoding", "chunked"}}));
    EXPECT_EQ(chunked[http::field::transfer_encoding], "chunked");
    EXPECT_EQ(chunked["transfer-ENCODING"], "chunked");
    EXPECT_EQ(chunked["X-Trailer"], "");
    EXPECT_EQ(chunked.method_string(), "POST");
    EXPECT_EQ(chunked.target(), "/c");
    EXPECT_EQ(rig->reqs[1]->Request->method(), http::verb::head);
    const auto& notFound = *rig->resps[2]->Response;
    EXPECT_EQ(notFound.reason(), "Not Found");
    EXPECT_EQ(notFound.version(), 11u);
    EXPECT_EQ(fields(notFound), (Fields{{"Content-Length", "2"}}));
}

// Echoes each request's body back, behind a second TCP connection joined to
// the capture the way the proxy joins it to the local service.
Task<void> echoService(ConnPtr local) {
    std::string carry;
    std::vector<char> chunk(65536);
    while (true) {
        http::request_parser<http::string_body> p;
        p.body_limit(boost::none);
        p.eager(true);
        while (!p.is_done()) {
            if (!carry.empty()) {
                error_code ec;
                auto used = p.put(asio::buffer(carry), ec);
                carry.erase(0, used);
                if (ec && ec != http::error::need_more) co_return;
                if (!ec && used > 0) continue;
            }
            auto n = co_await local->Read(asio::buffer(chunk));
            if (!n) co_return;
            carry.append(chunk.data(), *n);
        }
        http::response<http::string_body> resp{http::status::ok, 11};
        resp.body() = std::move(p.get().body());
        resp.prepare_payload();
        std::ostringstream os;
        os << resp;
        auto bytes = os.str();
        auto w = co_await local->Write(asio::buffer(bytes));
        if (!w) co_return;
    }
}

Task<void> copyAll(ConnPtr from, ConnPtr to) {
    std::vector<char> buf(32 * 1024);
    while (true) {
        auto n = co_await from->Read(asio::buffer(buf));
        if (!n) break;
        auto w = co_await to->Write(asio::buffer(buf.data(), *n));
        if (!w) break;
    }
    auto r = co_await to->CloseWrite();
    (void)r;
}

TEST(Capture, LargeBodiesPassUnchangedAndAreCountedInFull) {
    constexpr std::int64_t maxSize = 1024;
    asio::io_context io;
    auto ex = io.get_executor();
    auto rig = makeRig(ex, maxSize);
    auto [localClient, localServer] = tcpPair(ex);
    spawn(ex, copyAll(rig->wrapped, localClient));
    spawn(ex, copyAll(localClient, rig->wrapped));
    spawn(ex, echoService(localServer));

    const std::string body = randomBytes(4 << 20, 7);
    const std::string fixed =
        "POST /big HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string chunked = "PUT /chunks HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t off = 0; off < body.size(); off += 65536)
        chunked += fmt::format("{:x}\r\n", std::min<std::size_t>(65536, body.size() - off)) +
                   body.substr(off, 65536) + "\r\n";
    chunked += "0\r\n\r\n";
    const std::string echoed =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

    runAwait(io,
             [](Rig* rig, const std::string* fixed, const std::string* chunked,
                const std::string* echoed) -> Task<void> {
                 for (const std::string* msg : {fixed, chunked}) {
                     co_await writeAll(rig->client.get(), msg);
                     std::string back = co_await readN(rig->client.get(), echoed->size());
                     EXPECT_TRUE(back == *echoed);
                 }
                 bool got = co_await waitRecords(rig, 2, 2);
                 EXPECT_TRUE(got);
             }(rig.get(), &fixed, &chunked, &echoed));

    ASSERT_EQ(rig->reqs.size(), 2u);
    ASSERT_EQ(rig->resps.size(), 2u);
    EXPECT_EQ(rig->reqs[0]->Size, std::int64_t(fixed.size()));
    EXPECT_EQ(rig->reqs[1]->Size, std::int64_t(chunked.size()));
    EXPECT_EQ(rig->reqs[1]->BodySize, std::int64_t(chunked.size() - headLen(chunked)));
    EXPECT_EQ(rig->reqs[0]->Captured, fixed.substr(0, maxSize));
    EXPECT_EQ(rig->reqs[1]->Captured, chunked.substr(0, maxSize));
    for (const auto& s : rig->resps) {
        EXPECT_EQ(s->Size, std::int64_t(echoed.size()));
        EXPECT_EQ(s->BodySize, std::int64_t(body.size()));
        EXPECT_EQ(s->Captured, echoed.substr(0, maxSize));
    }
}

TEST(Capture, InterimAndFinalResponsesShareTheRequest) {
    asio::io_context io;
    auto rig = makeRig(io.get_executor(), 1 << 20);
    const std::string head =
        "PUT /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
    const std::string body = "hello", interim = "HTTP/1.1 100 Continue\r\n\r\n",
                      final = "HTTP/1.1 204 No Content\r\n\r\n";
    const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n",
                      hints = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    runAwait(io,
             [](Rig* rig, const std::string* head, const std::string* body, const std::string* interim,
                const std::string* final, const std::string* next, const std::string* hints) -> Task<void> {
                 // The client waits for the interim answer before it sends the body.
                 co_await exchange(rig, head, interim);
                 co_await exchange(rig, body, final);
                 co_await exchange(rig, next, hints);
                 bool got = co_await waitRecords(rig, 2, 4);
                 EXPECT_TRUE(got);
             }(rig.get(), &head, &body, &interim, &final, &next, &hints));

    ASSERT_EQ(rig->reqs.size(), 2u);
    ASSERT_EQ(rig->resps.size(), 4u);
    EXPECT_EQ(rig->reqs[0]->Captured, head + body);
    EXPECT_TRUE(rig->resps[0]->Provisional());
    EXPECT_FALSE(rig->resps[1]->Provisional());
    EXPECT_EQ(rig->resps[1]->Response->result_int(), 204);
    EXPECT_EQ(rig->resps[0]->Request, rig->reqs[0]->Request);
    EXPECT_EQ(rig->resps[1]->Request, rig->reqs[0]->Request);
    // Early hints, then the answer, both to the second request.
    EXPECT_EQ(rig->resps[2]->Response->result_int(), 103);
    EXPECT_FALSE(rig->resps[2]->Provisional());
    EXPECT_EQ(rig->resps[2]->Request, rig->reqs[1]->Request);
    EXPECT_EQ(rig->resps[3]->Response->result_int(), 200);
    EXPECT_EQ(rig->resps[3]->Request, rig->reqs[1]->Request);
}

// Each test below drives a list of exchanges: the client sends, the server
// reads it, the server answers, the client reads that.
using Exchanges = std::vector<std::pair<std::string, std::string>>;

Task<void> runExchanges(Rig* rig, const Exchanges* xs) {
    for (const auto& [req, resp] : *xs)
        co_await exchange(rig, &req, &resp);
}

void drive(asio::io_context& io, Rig* rig, const Exchanges& xs) {
    runAwait(io, runExchanges(rig, &xs));
}

TEST(Capture, WebsocketUpgradeEndsCaptureAndTheFramesStillFlow) {
    asio::io_context io;
    auto rig = makeRig(io.get_executor(), 1 << 20);
    drive(io, rig.get(),
          {
              {"GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n\r\n",
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
              // Frames that happen to look like HTTP are not taken for it.
              {"GET /no HTTP/1.1\r\nHost: a\r\n\r\n" + randomBytes(100000, 1),
               "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + randomBytes(100000, 2)},
          });
    EXPECT_EQ(rig->reqs.size(), 1u);
    ASSERT_EQ(rig->resps.size(), 1u);
    EXPECT_EQ(rig->resps[0]->Response->result_int(), 101);
    EXPECT_EQ(countLogs(*rig, "upgrading to websocket"), 2);
}

TEST(Capture, TrafficThatIsNotHttpPassesUnchanged) {
    asio::io_context io;
    auto rig = makeRig(io.get_executor(), 1 << 20);
    drive(io, rig.get(),
          {
              {"\x16\x03\x01" + randomBytes(5000, 3), randomBytes(70000, 4)},
              {randomBytes(70000, 5), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
          });
    EXPECT_TRUE(rig->reqs.empty());
    EXPECT_EQ(countLogs(*rig, "http.ReadRequest"), 1);
    EXPECT_TRUE(rig->resps.empty());
    EXPECT_EQ(countLogs(*rig, "http.ReadResponse"), 1);
}

TEST(Capture, ResponseAfterTheRequestsEndedHasNoRequest) {
    asio::io_context io;
    auto rig = makeRig(io.get_executor(), 1 << 20);
    drive(io, rig.get(),
          {{"not http at all\r\n\r\n", "HTTP/1.1 400 Bad Request\r\nContent-Length: 3\r\n\r\nbad"}});
    runAwait(io, waitRecords(rig.get(), 0, 1));
    ASSERT_EQ(rig->resps.size(), 1u);
    EXPECT_EQ(rig->resps[0]->Request, nullptr);
    EXPECT_EQ(rig->resps[0]->Response->result_int(), 400);
    EXPECT_EQ(countLogs(*rig, "read response without request"), 1);
}

// A server that speaks first, in several writes, must reach its client
// though no request has been seen yet. What it says is kept for parsing up to
// a bound (here an answer that turns out to have no request), beyond that it
// is not followed.
TEST(Capture, ServerThatSpeaksFirstIsNotHeldUp) {
    const std::vector<std::string> early = {"HTTP/1.1 408 Request Timeout\r\n", "Content-Length: 3\r\n\r\n",
                                            "bye"};
    const std::string big = randomBytes(maxEarlyResponseBytes, 9);
    for (const auto& parts : {early, std::vector<std::string>{big, big, big}}) {
        SCOPED_TRACE(parts.size());
        asio::io_context io;
        auto rig = makeRig(io.get_executor(), 1 << 20);
        runAwait(io, [](Rig* rig, const std::vector<std::string>* parts) -> Task<void> {
            std::string all;
            for (const auto& p : *parts) {
                co_await writeAll(rig->wrapped.get(), &p);
                all += p;
            }
            auto got = co_await readN(rig->client.get(), all.size());
            EXPECT_TRUE(got == all);
        }(rig.get(), &parts));
        drive(io, rig.get(), {{"QUIT\r\n", "221 bye\r\n"}});
        EXPECT_TRUE(rig->reqs.empty());
        if (parts.front() == early.front()) {
            runAwait(io, waitRecords(rig.get(), 0, 1));
            ASSERT_EQ(rig->resps.size(), 1u);
            EXPECT_EQ(rig->resps[0]->Request, nullptr);
            EXPECT_EQ(rig->resps[0]->Captured, early[0] + early[1] + early[2]);
        } else {
            EXPECT_TRUE(rig->resps.empty());
        }
    }
}

std::string manyRequests(int n, int from = 0) {
    std::string s;
    for (int i = from; i < from + n; i++)
        s += fmt::format("GET /r{} HTTP/1.1\r\nHost: a\r\n\r\n", i);
    return s;
}

// Far more pipelined requests than may wait for their responses, in one
// packet: the server must still see them all to answer them (with and
// without a request callback, which changes when the parser lets go).
TEST(Capture, ManyPipelinedRequestsInOnePacketDoNotStall) {
    constexpr int n = 300;
    std::string resps;
    for (int i = 0; i < n; i++)
        resps += fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", std::to_string(i).size(), i);
    for (bool reqCallback : {true, false}) {
        SCOPED_TRACE(reqCallback);
        asio::io_context io;
        auto rig = makeRig(io.get_executor(), 1 << 20, reqCallback);
        drive(io, rig.get(), {{manyRequests(n), resps}});
        runAwait(io, waitRecords(rig.get(), reqCallback ? n : 0, n));
        ASSERT_EQ(rig->resps.size(), std::size_t(n));
        for (int i = 0; i < n; i++) {
            ASSERT_TRUE(rig->resps[i]->Request);
            EXPECT_EQ(rig->resps[i]->Request->target(), fmt::format("/r{}", i));
            EXPECT_EQ(rig->resps[i]->CapturedBody(), std::to_string(i));
            if (reqCallback) {
                EXPECT_EQ(rig->resps[i]->Request, rig->reqs[i]->Request);
            }
        }
    }
}

// Once the responses cannot be followed, requests keep flowing however many
// there are.
TEST(Capture, GivingUpOnResponsesNeverStallsRequests) {
    asio::io_context io;
    auto rig = makeRig(io.get_executor(), 1 << 20);
    drive(io, rig.get(), {{manyRequests(1), "garbage\r\n\r\n"}, {manyRequests(200, 1), "more garbage"}});
    runAwait(io, waitRecords(rig.get(), 201, 0));
    EXPECT_EQ(rig->reqs.size(), 201u);
    EXPECT_TRUE(rig->resps.empty());
}

Task<void> settle() {
    for (int i = 0; i < 5; i++)
        co_await asio::post(asio::use_awaitable);
}

// A server that closed its side after one answer: the requests that go on
// arriving, more than may wait for answers, still all reach it.
TEST(Capture, RequestsAfterTheResponsesEndedNeverStall) {
    asio::io_context io;
    auto rig = makeRig(io.get_executor(), 1 << 20);
    const std::string first = manyRequests(1), rest = manyRequests(200, 1);
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    runAwait(io,
             [](Rig* rig, const std::string* first, const std::string* rest,
                const std::string* resp) -> Task<void> {
                 co_await exchange(rig, first, resp);
                 auto closed = co_await rig->wrapped->CloseWrite();
                 EXPECT_TRUE(closed);
                 co_await settle(); // the response side has seen the end
                 co_await writeAll(rig->client.get(), rest);
                 auto seen = co_await readN(rig->wrapped.get(), rest->size());
                 EXPECT_TRUE(seen == *rest);
                 bool got = co_await waitRecords(rig, 201, 1);
                 EXPECT_TRUE(got);
             }(rig.get(), &first, &rest, &resp));
    EXPECT_EQ(rig->reqs.size(), 201u);
    EXPECT_EQ(rig->resps.size(), 1u);
}

// Closing the capture ends both parsers: nothing is left waiting on the loop.
TEST(Capture, ClosingEndsTheParsers) {
    asio::io_context io;
    auto rig = makeRig(io.get_executor(), 1 << 20);
    drive(io, rig.get(), {{"GET / HTTP/1.1\r\nHost: a\r\n\r\n", ""}});
    EXPECT_TRUE(rig->wrapped->Close());
    EXPECT_FALSE(rig->wrapped->Close()); // the wrapped connection's answer
    (void)rig->client->Close();
    io.restart();
    io.run_for(2s);
    EXPECT_TRUE(io.stopped()); // ran out of work
    EXPECT_EQ(rig->reqs.size(), 1u);
    EXPECT_EQ(countLogs(*rig, "http.ReadResponse"), 1); // the stream ended before a response
}

Task<void> writeTo(Pipe* p, std::string data, int* done) {
    auto r = co_await p->Write(asio::buffer(data));
    *done = r ? 1 : -1;
}

// Yields to the loop long enough for every ready task to run.

// A body is counted inside the writes while its parser waits for it. A write
// that ends one body and begins the next request hands the rest back to the
// parser, whether it was lent (large) or copied (small).
TEST(Capture, BodiesUsedInsideWritesEndExactlyWhereTheNextRequestBegins) {
    struct Case {
        std::size_t body;  // bytes of each request's body
        std::size_t first; // of them in the first write
    };
    for (Case c : {Case{20000, 1000}, Case{3000, 100}}) {
        SCOPED_TRACE(c.body);
        asio::io_context io;
        auto rig = makeRig(io.get_executor(), 1 << 20);
        std::vector<std::string> reqs;
        for (unsigned seed : {1u, 2u})
            reqs.push_back("POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(c.body) +
                           "\r\n\r\n" + randomBytes(c.body, seed));
        const std::size_t cut = headLen(reqs[0]) + c.first;
        const std::string first = reqs[0].substr(0, cut);
        const std::string second = reqs[0].substr(cut) + reqs[1];
        runAwait(io, [](Rig* rig, const std::string* first, const std::string* second) -> Task<void> {
            for (const std::string* part : {first, second}) {
                co_await writeAll(rig->client.get(), part);
                auto seen = co_await readN(rig->wrapped.get(), part->size());
                EXPECT_TRUE(seen == *part);
                co_await settle(); // the parser waits in the first body now
            }
            bool got = co_await waitRecords(rig, 2, 0);
            EXPECT_TRUE(got);
        }(rig.get(), &first, &second));
        ASSERT_EQ(rig->reqs.size(), 2u);
        for (std::size_t i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(rig->reqs[i]->Captured == reqs[i]);
            EXPECT_EQ(rig->reqs[i]->Size, std::int64_t(reqs[i].size()));
            EXPECT_EQ(rig->reqs[i]->BodySize, std::int64_t(c.body));
        }
    }
}

// A client or server may send a chunked message a byte at a time: the
// parser sees every piece on its own (down to the last chunk and its empty
// trailer) and still splits both messages exactly.
TEST(Capture, ChunkedMessagesArrivingByteByByteAreSplitExactly) {
    const std::string req = "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
    const std::string resp =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nT: x\r\n\r\n";
    asio::io_context io;
    auto rig = makeRig(io.get_executor(), 1 << 20);
    runAwait(io, [](Rig* rig, const std::string* req, const std::string* resp) -> Task<void> {
        struct Side {
            tavro::Conn* from;
            tavro::Conn* to;
            const std::string* bytes;
        };
        for (Side side : {Side{rig->client.get(), rig->wrapped.get(), req},
                          Side{rig->wrapped.get(), rig->client.get(), resp}}) {
            for (char c : *side.bytes) {
                const std::string one(1, c);
                co_await writeAll(side.from, &one);
                auto seen = co_await readN(side.to, 1);
                EXPECT_EQ(seen, one);
                co_await settle();
            }
        }
        bool got = co_await waitRecords(rig, 1, 1);
        EXPECT_TRUE(got);
    }(rig.get(), &req, &resp));
    ASSERT_EQ(rig->reqs.size(), 1u);
    ASSERT_EQ(rig->resps.size(), 1u);
    EXPECT_EQ(rig->reqs[0]->Captured, req);
    EXPECT_EQ(rig->reqs[0]->Size, std::int64_t(req.size()));
    EXPECT_EQ(rig->resps[0]->Captured, resp);
    EXPECT_EQ(rig->resps[0]->Size, std::int64_t(resp.size()));
}

// A copy of a message whose length is not known up front grows as its
// pieces arrive; it is kept in the inspection store for long, so the room it
// grew into is not kept with it.
TEST(Capture, CopiesOfMessagesArrivingInPiecesKeepNoSpareRoom) {
    std::vector<std::string> pieces = {"PUT /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"};
    for (int i = 0; i < 28; i++)
        pieces.push_back("64\r\n" + std::string(100, char('a' + i)) + "\r\n");
    pieces.push_back("0\r\n\r\n");
    std::string whole;
    for (const auto& p : pieces)
        whole += p;
    asio::io_context io;
    auto rig = makeRig(io.get_executor(), 1 << 20);
    runAwait(io, [](Rig* rig, const std::vector<std::string>* pieces) -> Task<void> {
        for (const std::string& p : *pieces) {
            co_await writeAll(rig->client.get(), &p);
            auto seen = co_await readN(rig->wrapped.get(), p.size());
            EXPECT_EQ(seen, p);
            co_await settle();
        }
        bool got = co_await waitRecords(rig, 1, 0);
        EXPECT_TRUE(got);
    }(rig.get(), &pieces));
    ASSERT_EQ(rig->reqs.size(), 1u);
    const std::string& captured = rig->reqs[0]->Captured;
    EXPECT_EQ(captured, whole);
    EXPECT_LE(captured.capacity(), captured.size() + captured.size() / 8 + 64);
}

TEST(Pipe, WritesWaitOnlyForTheReaderToUseWhatItWasGiven) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Pipe pipe(ex);
        int first = 0, second = 0;
        spawn(ex, writeTo(&pipe, "GET / HT", &first));
        co_await settle();
        EXPECT_EQ(first, 1); // handed over at once
        EXPECT_EQ(pipe.pending(), "GET / HT");

        spawn(ex, writeTo(&pipe, "TP/1.1\r\n", &second));
        co_await settle();
        EXPECT_EQ(second, 0); // the reader has not used the first yet
        pipe.consume(4);
        co_await settle();
        EXPECT_EQ(second, 0);
        // A reader that needs more than it has lets the writer add to it.
        bool more = co_await pipe.more();
        EXPECT_TRUE(more);
        EXPECT_EQ(second, 1);
        EXPECT_EQ(pipe.pending(), "/ HTTP/1.1\r\n");
        pipe.consume(100);

        // Holding: writes pile up to the limit, beyond it the writer is stuck.
        pipe.hold(10);
        int a = 0, b = 0;
        spawn(ex, writeTo(&pipe, "12345", &a));
        co_await settle();
        spawn(ex, writeTo(&pipe, "6789", &b));
        co_await settle();
        EXPECT_EQ(pipe.pending(), "123456789");
        EXPECT_FALSE(pipe.writerStuck());
        int c = 0;
        spawn(ex, writeTo(&pipe, "abc", &c));
        co_await settle();
        EXPECT_TRUE(pipe.writerStuck());
        pipe.hold(0);

        // Closing releases the waiting writer; the reader still gets what it
        // was given, then the end of the stream.
        pipe.CloseWrite();
        co_await settle();
        EXPECT_EQ(c, -1);
        char buf[16];
        auto n = co_await pipe.Read(asio::buffer(buf));
        EXPECT_TRUE(n && std::string(buf, *n) == "123456789");
        auto end = co_await pipe.Read(asio::buffer(buf));
        EXPECT_TRUE(!end && end.error().is(ErrEOF));
    }());
}

Task<void> wantMore(Pipe* p, int* got) {
    bool more = co_await p->more();
    *got = more ? 1 : -1;
}

// The connection hands its bytes over without a task whenever Write would
// not wait, and leaves waits and lending to Write.
TEST(Pipe, TryWriteTakesOnlyWhatNeedsNoWait) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Pipe pipe(ex);
        auto one = [](const std::string& s) { return asio::const_buffer(s.data(), s.size()); };
        std::string a = "GET / ", b = "HTTP/1.1\r\n";
        asio::const_buffer ab = one(a), bb = one(b);
        EXPECT_TRUE(pipe.tryWrite({&ab, 1}));
        EXPECT_FALSE(pipe.tryWrite({&bb, 1})); // the reader has not used "GET / "
        EXPECT_EQ(pipe.pending(), "GET / ");
        pipe.consume(6);
        EXPECT_TRUE(pipe.tryWrite({&bb, 1}));
        EXPECT_EQ(pipe.pending(), "HTTP/1.1\r\n");
        pipe.consume(pipe.pending().size());

        // A reader waiting for bytes is lent a large write: only Write does that.
        int got = 0;
        spawn(ex, wantMore(&pipe, &got));
        co_await settle();
        std::string big(Pipe::minLent, 'x');
        asio::const_buffer bigb = one(big);
        EXPECT_FALSE(pipe.tryWrite({&bigb, 1}));
        EXPECT_EQ(got, 0);
        EXPECT_TRUE(pipe.tryWrite({&ab, 1})); // small: copied, and the reader woken
        co_await settle();
        EXPECT_EQ(got, 1);
        EXPECT_EQ(pipe.pending(), "GET / ");

        pipe.CloseWrite();
        EXPECT_TRUE(pipe.tryWrite({&bb, 1})); // nothing more will ever be taken
        EXPECT_EQ(pipe.pending(), "GET / ");
    }());
}

// A large write that finds the reader waiting is lent, not copied: the writer
// waits until the reader has used it or let go of it, and whatever the reader
// has not used is still there after the writer's memory is gone (ASan).
TEST(Pipe, LargeWritesAreLentUntilUsedAndTheirRestIsKept) {
    asio::io_context io;
    runAwait(io, []() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Pipe pipe(ex);
        std::string big(3 * Pipe::minLent, 'a');
        big.front() = '<';
        big.back() = '>';

        int got = 0, done = 0;
        spawn(ex, wantMore(&pipe, &got));
        co_await settle();
        spawn(ex, writeTo(&pipe, big, &done));
        co_await settle();
        EXPECT_EQ(got, 1);
        EXPECT_EQ(done, 0); // lent: waits for the reader
        EXPECT_EQ(pipe.pending(), big);
        pipe.consume(big.size());
        co_await settle();
        EXPECT_EQ(done, 1);

        // Let go of after a part: the writer goes on, the rest stays.
        got = done = 0;
        spawn(ex, wantMore(&pipe, &got));
        co_await settle();
        spawn(ex, writeTo(&pipe, big, &done));
        co_await settle();
        pipe.consume(100);
        pipe.release();
        co_await settle();
        EXPECT_EQ(done, 1);
        EXPECT_EQ(pipe.pending(), big.substr(100));
        // The rest is added to, not lent over.
        int second = 0;
        spawn(ex, writeTo(&pipe, big, &second));
        co_await settle();
        EXPECT_EQ(second, 0);
        int more = 0;
        spawn(ex, wantMore(&pipe, &more));
        co_await settle();
        EXPECT_EQ(more, 1);
        EXPECT_EQ(second, 1);
        EXPECT_EQ(pipe.pending(), big.substr(100) + big);
        pipe.consume(pipe.pending().size());

        // Closed while lent: the writer returns, the reader keeps its bytes.
        got = done = 0;
        spawn(ex, wantMore(&pipe, &got));
        co_await settle();
        spawn(ex, writeTo(&pipe, big, &done));
        co_await settle();
        EXPECT_EQ(done, 0);
        pipe.CloseWrite();
        co_await settle();
        EXPECT_EQ(done, 1);
        EXPECT_FALSE(pipe.eof());
        char buf[64];
        auto n = co_await pipe.Read(asio::buffer(buf));
        EXPECT_TRUE(n && *n == sizeof buf && buf[0] == '<');
        pipe.consume(pipe.pending().size());
        EXPECT_TRUE(pipe.eof());
    }());
}

} // namespace
