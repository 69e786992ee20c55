/*
 * Finds the host name a TLS client asks for in the first bytes it sends. scanClientHello strips
 * the record headers and joins the payloads until the length in the handshake header is reached;
 * parseHello then walks the body with nested Readers, one for each length-prefixed block it looks
 * into. Nothing is kept between calls, so after NeedMore the caller passes the whole buffer again
 * from its first byte.
 */
#include "tavrod/sni.h"

#include <cstdint>

namespace tavro::tavrod {

namespace {

constexpr std::uint8_t recordHandshake = 22;
constexpr std::uint8_t handshakeClientHello = 1;
constexpr std::uint16_t extServerName = 0;
constexpr std::uint8_t nameTypeHost = 0;

// A bounds-checked reader over the ClientHello body.
struct Reader {
    std::string_view s;
    std::size_t pos = 0;
    bool ok = true;

    std::size_t left() const { return s.size() - pos; }
    // Big-endian: bytes 01 02 give 258. A short read clears ok for good and later reads yield 0 or
    // an empty view, so a run of reads needs only one check at its end.
    std::uint32_t num(int bytes) {
        if (!ok || left() < static_cast<std::size_t>(bytes)) {
            ok = false;
            return 0;
        }
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; i++)
            v = (v << 8) | static_cast<std::uint8_t>(s[pos++]);
        return v;
    }
    std::string_view take(std::size_t n) {
        if (!ok || left() < n) {
            ok = false;
            return {};
        }
        auto v = s.substr(pos, n);
        pos += n;
        return v;
    }
    void skip(std::size_t n) { take(n); }
};

HelloScan bad() {
    return {HelloScan::State::Bad, {}};
}

bool validHostName(std::string_view n) {
    // With empty names refused, Done with an empty serverName can only mean that no server name
    // extension was found.
    if (n.empty() || n.size() > 253) return false;
    for (char c : n) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

HelloScan parseHello(std::string_view body) {
    Reader r{body};
    r.skip(2);        // legacy version
    r.skip(32);       // random
    r.skip(r.num(1)); // session id
    r.skip(r.num(2)); // cipher suites
    r.skip(r.num(1)); // compression methods
    if (!r.ok) return bad();
    if (r.left() == 0) return {HelloScan::State::Done, {}}; // no extensions at all
    std::size_t extLen = r.num(2);
    Reader ext{r.take(extLen)};
    if (!r.ok) return bad();
    while (ext.ok && ext.left() > 0) {
        std::uint32_t type = ext.num(2);
        Reader data{ext.take(ext.num(2))};
        if (!ext.ok) return bad();
        if (type != extServerName) continue;
        Reader list{data.take(data.num(2))};
        while (list.ok && list.left() > 0) {
            std::uint32_t nameType = list.num(1);
            std::string_view name = list.take(list.num(2));
            if (!list.ok) return bad();
            if (nameType != nameTypeHost) continue;
            if (!validHostName(name)) return bad();
            std::string lower(name);
            for (auto& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            return {HelloScan::State::Done, lower};
        }
        // Reached when the list has no host entry; a list length that overruns data also ends
        // here, since take then returns an empty view.
        return bad();
    }
    if (!ext.ok) return bad();
    return {HelloScan::State::Done, {}};
}

} // namespace

HelloScan scanClientHello(std::string_view bytes) {
    // The handshake message may be split over several records: gather their
    // payloads until the ClientHello is complete.
    std::string hs;
    std::size_t pos = 0;
    for (;;) {
        if (hs.size() >= 4) {
            // The length is 24 bits: header 01 00 02 00 gives need = 4 + 512 = 516. Type and size
            // are judged before the body is complete, so a wrong message is refused early.
            std::size_t need = 4 + ((std::size_t(std::uint8_t(hs[1])) << 16) |
                                    (std::size_t(std::uint8_t(hs[2])) << 8) | std::uint8_t(hs[3]));
            if (std::uint8_t(hs[0]) != handshakeClientHello || need > maxClientHello) return bad();
            if (hs.size() >= need) return parseHello(std::string_view(hs).substr(4, need - 4));
        }
        // pos moves only past whole records, so it never exceeds bytes.size() and the subtraction
        // cannot wrap.
        if (bytes.size() - pos < 5) break;
        auto type = std::uint8_t(bytes[pos]);
        auto major = std::uint8_t(bytes[pos + 1]);
        std::size_t len = (std::size_t(std::uint8_t(bytes[pos + 3])) << 8) | std::uint8_t(bytes[pos + 4]);
        if (type != recordHandshake || major != 3 || len == 0 || len > 16384 + 2048) return bad();
        if (bytes.size() - pos - 5 < len) break;
        hs.append(bytes.substr(pos + 5, len));
        pos += 5 + len;
    }
    if (bytes.size() >= maxClientHello) return bad();
    return {};
}

std::string_view unrecognizedNameAlert() {
    // Static, as the returned view points into it; sizeof is needed because the zero byte would
    // end a C string after three bytes.
    static const char alert[] = {21, 3, 1, 0, 2, 2, 112};
    return {alert, sizeof alert};
}

} // namespace tavro::tavrod
