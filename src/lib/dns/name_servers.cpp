#include "lib/base/async.h"
#include "lib/base/tcp_conn.h"
#include "lib/dns/dns_msg.h"
#include "lib/dns/resolvers.h"

#include <array>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <optional>
#include <span>

namespace tavro::dns {

using udp = asio::ip::udp;

namespace {

std::string udpText(const udp::endpoint& ep) {
    return ep.address().is_v6() ? fmt::format("[{}]:{}", ep.address().to_string(), ep.port())
                                : fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

std::uint16_t randomId() {
    std::uint16_t id = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
        id = static_cast<std::uint16_t>(Clock::now().time_since_epoch().count());
    }
    return id;
}

} // namespace

namespace {

struct Query {
    std::uint16_t id;
    std::vector<std::uint8_t> wire;
};

Result<Query> makeQuery(std::string_view host, std::span<const std::uint16_t> types) {
    Query q{randomId(), {}};
    auto wire = buildQuery(q.id, host, types);
    if (!wire) return fail(wire.error());
    q.wire = std::move(*wire);
    return q;
}

// Sends the queries over the connected socket and waits for their answers
// until the time limit. Answers that arrived by then are returned (nullopt
// for the others); a time-out with no answer at all is an error.
Task<Result<std::vector<std::optional<Response>>>> exchange(udp::socket& sock, Deadline until,
                                                            std::vector<Query> queries, std::string path) {
    for (const auto& q : queries) {
        auto sent = co_await withTimeout(sock.async_send(asio::buffer(q.wire), nothrow), until);
        if (!sent) co_return fail(sent.error().wrap("write udp " + path));
        auto [sec, sn] = *sent;
        if (sec) co_return fail(fmt::format("write udp {}: {}", path, sec.message()));
    }
    std::vector<std::optional<Response>> answers(queries.size());
    std::size_t pending = queries.size();
    std::vector<std::uint8_t> buf(65535);
    while (pending > 0) {
        auto got = co_await withTimeout(sock.async_receive(asio::buffer(buf), nothrow), until);
        if (!got) {
            if (pending < queries.size()) break;
            co_return fail(Error(ErrTimeout).wrap("read udp " + path));
        }
        auto [rec, n] = *got;
        if (rec) co_return fail(fmt::format("read udp {}: {}", path, rec.message()));
        // Datagrams that answer none of the queries are ignored.
        std::span<const std::uint8_t> data(buf.data(), n);
        for (std::size_t i = 0; i < queries.size(); ++i) {
            if (answers[i]) continue;
            auto r = parseResponse(data, queries[i].id);
            if (!r) continue;
            answers[i] = std::move(*r);
            --pending;
            break;
        }
    }
    co_return answers;
}

// A server that cannot take two questions in one message says so with one
// of these codes and no answer.
bool refusesTwoQuestions(const Response& r) {
    return r.addrs.empty() && (r.rcode == rcodeFormErr || r.rcode == rcodeNotImp || r.rcode == rcodeRefused);
}

} // namespace

Task<Result<Addrs>> lookupDNS(Deadline deadline, std::string ip, unsigned short port, std::string host) {
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    auto addr = asio::ip::make_address(ip, ec);
    if (ec) co_return fail(fmt::format("invalid name server address \"{}\"", ip));
    udp::endpoint server(addr, port);
    static constexpr std::uint16_t both[] = {typeA, typeAAAA}, onlyA[] = {typeA}, onlyAAAA[] = {typeAAAA};
    auto combined = makeQuery(host, both);
    if (!combined) co_return fail(combined.error());

    udp::socket sock(ex);
    sock.open(addr.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) sock.connect(server, ec); // a datagram socket connects at once, without waiting
    if (ec) co_return fail(fmt::format("dial udp {}: {}", udpText(server), ec.message()));
    const std::string path = fmt::format("{}->{}", udpText(sock.local_endpoint(ec)), udpText(server));
    const Deadline until = deadline == noDeadline ? Deadline::max() : deadline;

    std::vector<Query> first{std::move(*combined)};
    auto ask = exchange(sock, until, std::move(first), path);
    auto answered = co_await std::move(ask);
    if (!answered) co_return fail(answered.error());
    const Response& reply = *answered->front();
    if (!refusesTwoQuestions(reply)) co_return reply.addrs;

    // Most servers accept one question per message only: ask again, for each
    // kind of address apart, within the same time limit.
    auto qa = makeQuery(host, onlyA);
    auto qaaaa = makeQuery(host, onlyAAAA);
    if (!qa || !qaaaa) co_return fail(qa ? qaaaa.error() : qa.error());
    std::vector<Query> apart{std::move(*qa), std::move(*qaaaa)};
    auto askApart = exchange(sock, until, std::move(apart), path);
    auto separate = co_await std::move(askApart);
    if (!separate) co_return fail(separate.error());
    Addrs out;
    for (const auto& r : *separate) {
        if (r) out.insert(out.end(), r->addrs.begin(), r->addrs.end());
    }
    co_return out;
}

Task<Result<Addrs>> nameServers::Lookup(Deadline deadline, std::string host) {
    if (deadline == noDeadline) deadline = Clock::now() + std::chrono::seconds(1);
    std::vector<Error> errs;
    for (std::size_t i = 0; i < ips.size(); ++i) {
        // Each server gets an equal share of the time still left, so a
        // silent first server leaves time to ask the next ones.
        auto left = deadline - Clock::now();
        if (left < Clock::duration::zero()) left = Clock::duration::zero();
        Deadline own = Clock::now() + left / static_cast<long>(ips.size() - i);
        auto query = lookupDNS(own, ips[i], port, host);
        auto r = co_await std::move(query);
        if (r) co_return r;
        errs.push_back(r.error());
    }
    std::string text = "[";
    for (std::size_t i = 0; i < errs.size(); ++i) {
        if (i > 0) text += ' ';
        text += errs[i].message();
    }
    text += ']';
    co_return fail(text);
}

} // namespace tavro::dns
