/*
 * Translates between DNS wire bytes and plain values by way of ldns packets. buildQuery fills a
 * packet with one question per type and serializes it; parseResponse reads a datagram, checks that
 * it answers the given id and extracts the addresses as text. Packets are held by a smart pointer,
 * so early returns release them too.
 */
#include "lib/dns/dns_msg.h"

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <ldns/ldns.h>
#include <memory>

namespace tavro::dns {

namespace {

struct PktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

// The trailing dot marks the name as complete; an empty host becomes the root name ".".
std::string fqdn(std::string_view host) {
    std::string name(host);
    if (name.empty() || name.back() != '.') name += '.';
    return name;
}

} // namespace

Result<std::vector<std::uint8_t>> buildQuery(std::uint16_t id, std::string_view host,
                                             std::span<const std::uint16_t> types) {
    PktPtr pkt(ldns_pkt_new());
    if (!pkt) return fail("dns: out of memory");
    ldns_pkt_set_id(pkt.get(), id);
    ldns_pkt_set_rd(pkt.get(), true);
    ldns_pkt_set_opcode(pkt.get(), LDNS_PACKET_QUERY);
    const std::string name = fqdn(host);
    for (std::uint16_t type : types) {
        // A fresh owner name for every question, because ldns_rr_set_owner takes it over without
        // copying and each record frees its own.
        ldns_rdf* owner = ldns_dname_new_frm_str(name.c_str());
        if (!owner) return fail("dns: invalid host name \"" + std::string(host) + "\"");
        ldns_rr* q = ldns_rr_new();
        ldns_rr_set_owner(q, owner);
        ldns_rr_set_type(q, static_cast<ldns_rr_type>(type));
        ldns_rr_set_class(q, LDNS_RR_CLASS_IN);
        ldns_rr_set_question(q, true);
        ldns_pkt_push_rr(pkt.get(), LDNS_SECTION_QUESTION, q); // the packet owns q now
    }
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    ldns_status st = ldns_pkt2wire(&wire, pkt.get(), &size);
    if (st != LDNS_STATUS_OK) return fail(std::string("dns: ") + ldns_get_errorstr_by_id(st));
    // ldns allocates the wire buffer with malloc, so it is copied into the vector and then
    // released with free.
    std::vector<std::uint8_t> out(wire, wire + size);
    std::free(wire);
    return out;
}

std::optional<Response> parseResponse(std::span<const std::uint8_t> data, std::uint16_t id) {
    ldns_pkt* raw = nullptr;
    if (ldns_wire2pkt(&raw, data.data(), data.size()) != LDNS_STATUS_OK) return std::nullopt;
    PktPtr pkt(raw);
    // The QR bit tells a response from a query, so a query that carries the right id is rejected
    // as well.
    if (!ldns_pkt_qr(pkt.get()) || ldns_pkt_id(pkt.get()) != id) return std::nullopt;
    Response res;
    // An error code does not make the result nullopt; the caller has to look at rcode as well as
    // addrs, which may be empty.
    res.rcode = static_cast<int>(ldns_pkt_get_rcode(pkt.get()));
    auto& out = res.addrs;
    const ldns_rr_list* answers = ldns_pkt_answer(pkt.get());
    std::size_t n = answers ? ldns_rr_list_rr_count(answers) : 0;
    for (std::size_t i = 0; i < n; ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(answers, i);
        ldns_rr_type type = ldns_rr_get_type(rr);
        // Other records, such as a CNAME ahead of the addresses, are passed over without ending
        // the loop.
        if (type != LDNS_RR_TYPE_A && type != LDNS_RR_TYPE_AAAA) continue;
        if (ldns_rr_rd_count(rr) < 1) continue;
        const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
        const std::uint8_t* data = ldns_rdf_data(rdf);
        // The size check keeps the copy within both the record's data and the fixed array; a
        // record of another size is skipped.
        if (type == LDNS_RR_TYPE_A && ldns_rdf_size(rdf) == 4) {
            boost::asio::ip::address_v4::bytes_type b;
            std::copy(data, data + 4, b.begin());
            out.push_back(boost::asio::ip::address_v4(b).to_string());
        } else if (type == LDNS_RR_TYPE_AAAA && ldns_rdf_size(rdf) == 16) {
            boost::asio::ip::address_v6::bytes_type b;
            std::copy(data, data + 16, b.begin());
            out.push_back(boost::asio::ip::address_v6(b).to_string());
        }
    }
    return res;
}

} // namespace tavro::dns
