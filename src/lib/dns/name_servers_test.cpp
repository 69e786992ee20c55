// The name server resolver against a real DNS server (dnsmasq) and a scripted
// one that shows the query on the wire.
#include "lib/base/testing.h"
#include "lib/dns/resolvers.h"
#include "lib/dns/testing.h"

#include <gtest/gtest.h>
#include <ldns/ldns.h>
#include <regex>

using namespace tavro;
using namespace tavro::dns;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

namespace {

// One string per host: the name, then its addresses. The three hosts cover both families, IPv4
// alone and IPv6 alone.
const std::vector<std::string> records{"both.test,192.0.2.1,2001:db8::1", "v4only.test,192.0.2.2",
                                       "v6only.test,2001:db8::6"};

std::string text(const Result<Addrs>& r) {
    if (!r) return "error: " + r.error().message();
    std::string s;
    for (const auto& a : *r)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// All servers share one port, because nameServers takes a single port for its whole list. The
// limit is counted from this call and covers all servers together.
Result<Addrs> lookup(asio::io_context& io, std::vector<std::string> ips, unsigned short port,
                     std::string host, Clock::duration limit = 2s) {
    auto r = std::make_shared<nameServers>(std::move(ips), port);
    return runAwait(io, r->Lookup(Clock::now() + limit, std::move(host)));
}

// A UDP socket on a loopback address that never answers.
struct Silent {
    // Holding the socket open is what makes the server silent: the system accepts the datagrams
    // and nobody reads them. On a closed port the sender would get "Connection refused" at once
    // instead of a time-out.
    udp::socket sock;
    Silent(asio::io_context& io, const char* addr, unsigned short port) : sock(io) {
        error_code ec;
        auto a = asio::ip::make_address(addr);
        sock.open(a.is_v4() ? udp::v4() : udp::v6(), ec);
        if (!ec) sock.bind(udp::endpoint(a, port), ec);
        // A failed open or bind is recorded, not thrown, so that tests can skip on a machine
        // without IPv6 loopback.
        bound = !ec;
    }
    // With port 0 in the constructor the system picks a port, and this returns the one actually
    // chosen.
    unsigned short port() const { return sock.local_endpoint().port(); }
    bool bound = false;
};

// Takes over the packet and frees it, so p must not be used afterwards. ldns allocates the wire
// buffer with malloc, hence free once the bytes are copied.
std::vector<std::uint8_t> wire(ldns_pkt* p) {
    std::uint8_t* w = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(ldns_pkt2wire(&w, p, &n), LDNS_STATUS_OK);
    std::vector<std::uint8_t> out(w, w + n);
    std::free(w);
    ldns_pkt_free(p);
    return out;
}

// The caller owns the returned packet and here always hands it to wire(), which frees it. Records
// pushed into it belong to the packet.
ldns_pkt* answerTo(std::uint16_t id, std::initializer_list<const char*> rrs) {
    ldns_pkt* p = ldns_pkt_new();
    ldns_pkt_set_id(p, id);
    ldns_pkt_set_qr(p, true);
    ldns_pkt_set_rd(p, true);
    ldns_pkt_set_ra(p, true);
    for (const char* text : rrs) {
        ldns_rr* rr = nullptr;
        EXPECT_EQ(ldns_rr_new_frm_str(&rr, text, 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
        ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr);
    }
    return p;
}

// Receives one query, keeps it, and answers with a stray datagram (another
// id), a malformed one, and then the real answer.
Task<void> scriptedServer(std::shared_ptr<udp::socket> sock,
                          std::shared_ptr<std::vector<std::uint8_t>> seen) {
    std::vector<std::uint8_t> buf(65535);
    udp::endpoint from;
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, nothrow);
    if (ec) co_return;
    seen->assign(buf.begin(), buf.begin() + static_cast<long>(n));
    // A DNS message starts with its id, high byte first: 0x12 0x34 gives 0x1234. The real answer
    // must repeat it.
    std::uint16_t id = static_cast<std::uint16_t>(buf[0] << 8 | buf[1]);
    // The stray reply uses id + 1, which differs from the query's id even when 0xFFFF wraps to 0.
    // The real reply mixes an alias and a text record with the addresses, and puts AAAA before A
    // to show that the order of the answer is kept.
    std::vector<std::vector<std::uint8_t>> replies{
        wire(answerTo(static_cast<std::uint16_t>(id + 1), {"probe.test. 60 IN A 192.0.2.66"})),
        {0x01, 0x02, 0x03},
        wire(answerTo(id, {"probe.test. 60 IN CNAME real.test.", "real.test. 60 IN AAAA 2001:db8::9",
                           "real.test. 60 IN A 192.0.2.9", "real.test. 60 IN TXT \"hi\""})),
    };
    for (const auto& r : replies) {
        auto sent = co_await sock->async_send_to(asio::buffer(r), from, nothrow);
        (void)sent;
    }
}

} // namespace

// dnsmasq, like most servers, refuses a message with two questions: its
// answers come through the retry with one question per message.
TEST(NameServers, AnswersFromARealServer) {
    dnstest::Dnsmasq server;
    auto why = server.start(records);
    // start() returns an empty text when the server runs, otherwise the reason, which becomes the
    // skip message.
    if (!why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* host;
        const char* want;
    } cases[] = {
        {"both.test", "192.0.2.1 2001:db8::1"},
        {"v4only.test", "192.0.2.2"},
        {"v6only.test", "2001:db8::6"},
        {"both.test.", "192.0.2.1 2001:db8::1"},
        // A name the server does not know is an answer without addresses.
        {"unknown.test", ""},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        auto r = lookup(io, {"127.0.0.1"}, static_cast<unsigned short>(server.port), c.host);
        EXPECT_EQ(text(r), c.want) << c.host;
    }
}

TEST(NameServers, SilentFirstServerLeavesTimeForTheSecond) {
    dnstest::Dnsmasq server;
    auto why = server.start(records);
    if (!why.empty()) GTEST_SKIP() << why;
    asio::io_context io;
    // The first server is silent on the same port of the IPv6 loopback.
    auto port = static_cast<unsigned short>(server.port);
    Silent silent(io, "::1", port);
    if (!silent.bound) GTEST_SKIP() << "no IPv6 loopback";
    // With 1s for two servers, the silent one gets half, about 500ms, and the second all that is
    // left. Had the first been given the whole limit, no time would remain for the answer.
    auto r = lookup(io, {"::1", "127.0.0.1"}, port, "both.test", 1s);
    EXPECT_EQ(text(r), "192.0.2.1 2001:db8::1");
}

TEST(NameServers, CombinesTheErrorsOfEveryServer) {
    asio::io_context io;
    // Port 0 lets the system choose, and the IPv6 socket then takes the same number, as the
    // resolver uses one port for both.
    Silent v4(io, "127.0.0.1", 0);
    Silent v6(io, "::1", v4.port());
    if (!v6.bound) GTEST_SKIP() << "no IPv6 loopback";
    auto p = std::to_string(v4.port());
    // The 400ms are shared out as about 200ms for each server, so both time out and both errors
    // are collected.
    auto r = lookup(io, {"127.0.0.1", "::1"}, v4.port(), "both.test", 400ms);
    // The errors stand in the order of the servers, separated by a space within one pair of
    // brackets. The local ports are chosen by the system, so they are matched as digits only.
    std::regex want(R"(error: \[read udp 127\.0\.0\.1:\d+->127\.0\.0\.1:)" + p +
                    R"(: i/o timeout read udp \[::1\]:\d+->\[::1\]:)" + p + R"(: i/o timeout\])");
    EXPECT_TRUE(std::regex_match(text(r), want)) << text(r);
    EXPECT_TRUE(r.error().message().find("i/o timeout") != std::string::npos);

    // No servers at all gives an empty pair of brackets. A port without a listener is refused,
    // which a connected UDP socket reports as an error. An unreadable address fails before
    // anything is sent.
    struct Case {
        std::vector<std::string> ips;
        unsigned short port;
        std::string want; // a part of the error
    } cases[] = {
        {{}, 53, "error: []"},
        {{"127.0.0.1"}, static_cast<unsigned short>(pxytest::freePort(SOCK_DGRAM)), ": Connection refused]"},
        {{"not-an-ip"}, 53, "error: [invalid name server address \"not-an-ip\"]"},
    };
    for (const auto& c : cases) {
        auto e = lookup(io, c.ips, c.port, "both.test");
        EXPECT_NE(text(e).find(c.want), std::string::npos) << text(e);
    }
}

TEST(LookupDNS, OneMessageHoldsBothQuestionsAndStrayDatagramsAreIgnored) {
    asio::io_context io;
    auto sock = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto seen = std::make_shared<std::vector<std::uint8_t>>();
    // The socket is already bound, so a query that arrives before this coroutine first runs waits
    // in its buffer. Server and lookup share one io_context.
    spawn(io.get_executor(), scriptedServer(sock, seen), "scripted dns");
    auto r =
        runAwait(io, lookupDNS(Clock::now() + 2s, "127.0.0.1", sock->local_endpoint().port(), "probe.test"));
    EXPECT_EQ(text(r), "2001:db8::9 192.0.2.9");

    ldns_pkt* q = nullptr;
    // Parsing the captured bytes with ldns checks the query against an independent implementation
    // instead of the project's own decoder.
    ASSERT_EQ(ldns_wire2pkt(&q, seen->data(), seen->size()), LDNS_STATUS_OK);
    // Recursion must be requested, and the response flag must be clear in a query.
    EXPECT_TRUE(ldns_pkt_rd(q));
    EXPECT_FALSE(ldns_pkt_qr(q));
    const ldns_rr_list* qs = ldns_pkt_question(q);
    ASSERT_EQ(ldns_rr_list_rr_count(qs), 2u);
    // The order matters: the A question comes before the AAAA question in the same message.
    const ldns_rr_type want[] = {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA};
    for (std::size_t i = 0; i < 2; ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(qs, i);
        EXPECT_EQ(ldns_rr_get_type(rr), want[i]);
        EXPECT_EQ(ldns_rr_get_class(rr), LDNS_RR_CLASS_IN);
        // ldns returns a newly allocated string with the final dot, although the host was given
        // without one; the caller must free it.
        char* owner = ldns_rdf2str(ldns_rr_owner(rr));
        EXPECT_STREQ(owner, "probe.test.");
        std::free(owner);
    }
    ldns_pkt_free(q);
}
