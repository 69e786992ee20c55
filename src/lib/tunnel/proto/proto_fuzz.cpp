// Fuzz target for what a tunnel peer sends: every control message, the typed
// options and extras inside them, and the framed proxy header. Built only with
// TAVRO_FUZZ (clang's libFuzzer).
//
// Input: one byte that picks how the stream is cut into reads, then the bytes
// of the stream.
#include "lib/base/async.h"
#include "lib/tunnel/proto/io.h"
#include "lib/tunnel/proto/unpack.h"
#include "mux/frame/bytes_conn.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

using namespace tavro;
using namespace tavro::proto;

namespace {

[[noreturn]] void broken(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "%s:\n  %s\n  %s\n", what, a.c_str(), b.c_str());
    std::abort();
}

// Equal documents, but for the last bits of numbers that are not integers:
// the JSON library's parser does not round every decimal text to the
// nearest double, so the shortest text of a double may come back as its
// neighbour.
bool sameValue(const bj::value& a, const bj::value& b) {
    if (a.is_double() && b.is_double()) {
        const double x = a.get_double(), y = b.get_double();
        return x == y || std::fabs(x - y) <= 4 * std::numeric_limits<double>::epsilon() * std::fabs(x);
    }
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto &x = a.get_array(), &y = b.get_array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); i++)
            if (!sameValue(x[i], y[i])) return false;
        return true;
    }
    if (a.is_object()) {
        const auto &x = a.get_object(), &y = b.get_object();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->key() != j->key() || !sameValue(i->value(), j->value())) return false;
        return true;
    }
    return a == b;
}

// What we write must read back as the same record. A received text's
// invalid UTF-8 is replaced on the way out, so the record that comes back
// from our own document is the one that must survive further trips.
template <class T> void roundTrips(const T& msg) {
    const std::string once = Encode(msg);
    T back;
    auto r = Decode(once, back);
    if (!r) broken("our own document does not decode", once, r.error().message());
    const std::string twice = Encode(back);
    T again;
    r = Decode(twice, again);
    if (!r) broken("our own document does not decode", twice, r.error().message());
    if (!(again == back) && !sameValue(bj::parse(twice), bj::parse(Encode(again))))
        broken("a record changes through its document", twice, Encode(again));
    (void)TypedText(back);
}

template <class T> void typeOpts(T msg) {
    auto r = UnpackProtoOpts(msg.Proto, msg.Opts, msg);
    if (!r) return;
    roundTrips(msg);
    // A typed record converts to every other protocol's record too.
    for (const char* proto : {"http", "tcp", "tls", "ssh"}) {
        T other = msg;
        (void)UnpackProtoOpts(proto, msg.Opts, other);
    }
}

template <class T> void decodeAs(std::string_view doc) {
    T msg;
    auto r = Decode(doc, msg);
    (void)TypedText(msg); // also after a mismatch, which leaves members filled
    if (!r) return;
    roundTrips(msg);
    if constexpr (std::is_same_v<T, AuthResp>) {
        AuthRespExtra e;
        if (Unpack(msg.Extra, e)) roundTrips(e);
    } else if constexpr (std::is_same_v<T, BindResp>) {
        BindRespExtra e;
        if (Unpack(msg.Extra, e)) roundTrips(e);
        typeOpts(msg);
    } else if constexpr (std::is_same_v<T, Bind>) {
        typeOpts(msg);
    }
}

Task<void> readStream(std::string input, std::size_t chunk) {
    {
        frame::BytesConn c(input, chunk);
        auto m = co_await ReadMsg<BindResp>(c);
        if (m) roundTrips(*m);
    }
    {
        frame::BytesConn c(input, chunk);
        auto h = co_await ReadProxyHeader(c);
        if (h) roundTrips(*h);
    }
    {
        // The same bytes behind a length that matches them.
        std::string framed(8, '\0');
        for (int i = 0; i < 8; ++i)
            framed[i] = static_cast<char>((std::uint64_t(input.size()) >> (8 * i)) & 0xff);
        frame::BytesConn c(framed + input, chunk);
        auto h = co_await ReadProxyHeader(c);
        if (h) roundTrips(*h);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = (data[0] & 0x3F) + 1;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    decodeAs<Auth>(input);
    decodeAs<AuthResp>(input);
    decodeAs<Bind>(input);
    decodeAs<BindResp>(input);
    decodeAs<Unbind>(input);
    decodeAs<UnbindResp>(input);
    decodeAs<ProxyHeader>(input);

    asio::io_context io(1);
    spawn(io.get_executor(), readStream(std::move(input), chunk));
    io.run();
    return 0;
}
