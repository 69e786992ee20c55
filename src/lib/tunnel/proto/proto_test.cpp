/*
 * Checks the tunnel's control messages and the framed proxy header against exact texts and exact
 * error messages. The tests of Encode, Decode, Unpack and UnpackProtoOpts work on strings and
 * records alone, while the later ones run the reading and writing coroutines to their end on an
 * io_context over MemConn. MemConn cuts its input into reads of a chosen size, so a loop over
 * chunk sizes splits the same bytes at different places. Texts are compared byte for byte, which
 * pins key order, escapes and error wording.
 */
#include "lib/base/testing.h"
#include "lib/tunnel/proto/io.h"
#include "lib/tunnel/proto/unpack.h"

#include <deque>
#include <gtest/gtest.h>

using namespace tavro;
using namespace tavro::proto;

namespace {

// A Conn over fixed input that hands out at most `chunk` bytes per read and
// records every write separately.
class MemConn final : public Conn {
public:
    // chunk must be at least 1: with 0, Read would return zero bytes without moving on and the end
    // of the input would not be reached.
    MemConn(std::string in, std::size_t chunk) : in_(std::move(in)), chunk_(chunk) {}
    Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override {
        // The end of the input is an error, not a read of zero bytes. The "EOF" and "unexpected
        // EOF" cases below start from it.
        if (pos_ == in_.size()) co_return fail(ErrEOF);
        // The smallest of the three limits wins: with 5 bytes left, chunk 3 and a large buffer,
        // the reads give 3 bytes, then 2, then ErrEOF.
        std::size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
        std::memcpy(buf.data(), in_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }
    Task<Result<std::size_t>> Write(asio::const_buffer buf) override {
        // One entry per call, so a test can tell a single write from several that add up to the
        // same bytes.
        writes.emplace_back(static_cast<const char*>(buf.data()), buf.size());
        co_return buf.size();
    }
    Task<Result<void>> CloseWrite() override { co_return Result<void>{}; }
    Result<void> Close() override { return {}; }
    Addr LocalAddr() const override { return {}; }
    Addr RemoteAddr() const override { return {}; }
    void SetReadDeadline(Deadline) override {}
    void SetWriteDeadline(Deadline) override {}

    // What no Read has handed out yet, which shows whether a reader took more than its message.
    std::string rest() const { return in_.substr(pos_); }
    std::vector<std::string> writes;

private:
    std::string in_;
    // Offset of the next byte to hand out. Read caps its count at what is left, so this stays
    // within in_ and the substr in rest() cannot throw.
    std::size_t pos_ = 0;
    std::size_t chunk_;
};

// The values are positional, in the member order that the first expected document below shows. The
// last one, Cookie, is empty and is still written.
AuthExtra sampleAuthExtra() {
    return {"linux", "arm", "tok", "2.2.8", "tunnel.example.com", "tavro/2", "m", ""};
}

} // namespace

TEST(Encode, ExactDocuments) {
    Bind bind;
    // Differs from ClientId, so that the expected "Id":"t1" can only have come from ClientId.
    bind.Id = "local-only";
    bind.ClientId = "t1";
    bind.Proto = "tcp";
    bind.Opts = TCPOptions{"198.51.100.4:12345"};
    bind.Extra = {true, "tk"};

    Unbind unbind;
    unbind.Id = "local-only";
    unbind.ClientId = "t1";

    BindResp resp;
    resp.ClientId = "t2";
    resp.URL = "https://a.example?x=1&y=<2>";
    resp.Proto = "http";
    resp.Opts = HTTPOptions{"h", "user:pw", "s"};

    // Some wanted texts show defaults and number forms: an Auth whose Version was not set sends
    // ["2"], options that were not set go out as null, and 1e21 is written as 1e+21.
    struct Case {
        const char* name;
        std::string got;
        const char* want;
    } cases[] = {
        {"auth on first connection", Encode(Auth{.Extra = sampleAuthExtra()}),
         R"({"Version":["2"],"ClientId":"","Extra":{"OS":"linux","Arch":"arm","Authtoken":"tok",)"
         R"("Version":"2.2.8","Hostname":"tunnel.example.com","UserAgent":"tavro/2","Metadata":"m","Cookie":""}})"},
        {"bind sends ClientId as Id and never Id", Encode(bind),
         R"({"Id":"t1","Proto":"tcp","Opts":{"Addr":"198.51.100.4:12345"},"Extra":{"Balance":true,"Token":"tk"}})"},
        {"bind with untyped opts", Encode(Bind{.Proto = "tls"}),
         R"({"Id":"","Proto":"tls","Opts":null,"Extra":{"Balance":false,"Token":""}})"},
        {"unbind", Encode(unbind), R"({"Id":"t1","Extra":null})"},
        {"bind response", Encode(resp),
         R"({"Id":"t2","URL":"https://a.example?x=1\u0026y=\u003c2\u003e","Proto":"http",)"
         R"("Opts":{"Hostname":"h","Auth":"user:pw","Subdomain":"s"},"Error":"","Extra":null})"},
        {"auth response with open extra",
         Encode(AuthResp{"2", "c1", "", bj::parse(R"({"Cookie":"k","n":[1,2.5,1e21,true,null]})")}),
         R"({"Version":"2","ClientId":"c1","Error":"","Extra":{"Cookie":"k","n":[1,2.5,1e+21,true,null]}})"},
        {"unbind response", Encode(UnbindResp{"gone", bj::value("x")}), R"({"Error":"gone","Extra":"x"})"},
        {"proxy header", Encode(ProxyHeader{"t1", "203.0.113.7:51234"}),
         R"({"Id":"t1","ClientAddr":"203.0.113.7:51234"})"},
        {"ssh options", Encode(SSHOptions{"h", "u", "p"}),
         R"({"Hostname":"h","Username":"u","Password":"p"})"},
        {"tls options", Encode(TLSOptions{"h", "s"}), R"({"Hostname":"h","Subdomain":"s"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Decode, KeysNullsAndUnknowns) {
    // Any key case, unknown keys ignored.
    BindResp r;
    ASSERT_TRUE(
        Decode(R"({"id":"t1","url":"u","PROTO":"tcp","opts":{"addr":"x"},"eRRor":"","Extra":{"Token":"k"},)"
               R"("Other":[1,{"a":2}]})",
               r));
    EXPECT_EQ(r.ClientId, "t1");
    EXPECT_EQ(r.URL, "u");
    EXPECT_EQ(r.Proto, "tcp");
    // Decode keeps Opts as plain JSON even though Proto says "tcp"; only UnpackProtoOpts turns it
    // into a TCPOptions.
    EXPECT_EQ(std::get<bj::value>(r.Opts), bj::parse(R"({"addr":"x"})"));
    EXPECT_EQ(r.Extra, bj::parse(R"({"Token":"k"})"));

    AuthResp a;
    ASSERT_TRUE(Decode(R"({"clientid":"c9","VERSION":"2"})", a));
    EXPECT_EQ(a.ClientId, "c9");
    EXPECT_EQ(a.Version, "2");

    // null leaves every kind of member as it was.
    Auth full{{"2", "3"}, "c", sampleAuthExtra()};
    Auth got = full;
    ASSERT_TRUE(Decode(R"({"Version":null,"ClientId":null,"Extra":null})", got));
    EXPECT_EQ(got, full);
    // A nested record is merged member by member: the null keeps OS, and Cookie is replaced.
    ASSERT_TRUE(Decode(R"({"Extra":{"OS":null,"Cookie":"new"}})", got));
    EXPECT_EQ(got.Extra.OS, "linux");
    EXPECT_EQ(got.Extra.Cookie, "new");
    // null in place of the whole document succeeds as well and changes nothing.
    ASSERT_TRUE(Decode("null", got));
    EXPECT_EQ(got.ClientId, "c");

    // Opts starts out typed, to show that null does not turn it back into plain JSON.
    Bind b{.Opts = TCPOptions{"keep"}, .Extra = {true, "t"}};
    ASSERT_TRUE(Decode(R"({"Opts":null,"Extra":{"Balance":null}})", b));
    EXPECT_EQ(b.Opts, BindOpts(TCPOptions{"keep"}));
    EXPECT_TRUE(b.Extra.Balance);

    // The local Id of a Bind is neither read nor written; "Id" fills ClientId.
    Bind b2{.Id = "mine"};
    ASSERT_TRUE(Decode(R"({"Id":"theirs"})", b2));
    EXPECT_EQ(b2.Id, "mine");
    EXPECT_EQ(b2.ClientId, "theirs");

    // A proxy header has a real Id.
    ProxyHeader h;
    ASSERT_TRUE(Decode(R"({"ID":"t1","clientADDR":"[::1]:5"})", h));
    EXPECT_EQ(h, (ProxyHeader{"t1", "[::1]:5"}));

    // Invalid UTF-8 in a received string becomes U+FFFD.
    ProxyHeader bad;
    ASSERT_TRUE(Decode("{\"Id\":\"a\xff\"}", bad));
    // The one bad byte becomes the three bytes of U+FFFD, so the string grows from two bytes to
    // four.
    EXPECT_EQ(bad.Id, "a\xef\xbf\xbd");
}

TEST(Decode, Errors) {
    // Without captures these lambdas convert to the plain function pointer in Case. Each call
    // decodes into a fresh record, so no case sees what an earlier one filled.
    auto intoAuthResp = [](std::string_view in) {
        AuthResp a;
        return Decode(in, a);
    };
    auto intoBind = [](std::string_view in) {
        Bind b;
        return Decode(in, b);
    };
    // The error names the innermost record, so a bad Balance is reported as BindExtra.Balance.
    // Text of only white space counts as empty and gives "EOF", while a document that has begun
    // and stops gives "unexpected EOF". Decode refuses a second value after the first; ReadMsg,
    // tested further down, does not look at what follows.
    struct Case {
        const char* in;
        Result<void> (*decode)(std::string_view);
        const char* err;
    } cases[] = {
        {R"({"ClientId":5,"Version":"2"})", intoAuthResp,
         "json: cannot unmarshal number into AuthResp.ClientId of type string"},
        {R"({"Extra":{"Balance":"yes"}})", intoBind,
         "json: cannot unmarshal string into BindExtra.Balance of type bool"},
        {R"({"Extra":[]})", intoBind, "json: cannot unmarshal array into Bind.Extra of type proto.BindExtra"},
        {R"([1])", intoAuthResp, "json: cannot unmarshal array into value of type proto.AuthResp"},
        {"", intoAuthResp, "EOF"},
        {"  \n", intoAuthResp, "EOF"},
        {R"({"Version":)", intoAuthResp, "unexpected EOF"},
        {R"({"Version" "2"})", intoAuthResp, "json: syntax error"},
        {R"({} {})", intoAuthResp, "json: extra data"},
    };
    for (const auto& c : cases) {
        auto r = c.decode(c.in);
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
    // The other members are still filled after a mismatch.
    AuthResp a;
    // ClientId comes first in the text, so a filled Version proves that decoding went on past the
    // mismatch.
    ASSERT_FALSE(Decode(R"({"ClientId":5,"Version":"2"})", a));
    EXPECT_EQ(a.Version, "2");
    Auth au;
    // For a bad array element the error gives the element's type, string, not that of the list.
    auto r = Decode(R"({"Version":["2",3]})", au);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "json: cannot unmarshal number into Auth.Version of type string");
}

TEST(Decode, RoundTripsEveryRecord) {
    Bind bind{"x", "t1", "https", HTTPOptions{"h", "a<", "s&"}, {true, "tok"}};
    Bind bindBack = bind;
    // The typed options go out as an object and come back as plain JSON, so the wanted record
    // holds the same members untyped.
    bindBack.Opts = bj::parse(R"({"Hostname":"h","Auth":"a<","Subdomain":"s&"})");
    // The local Id is not part of the document and comes back empty.
    bindBack.Id.clear();

    auto check = [](const auto& in, const auto& want) {
        std::remove_cvref_t<decltype(want)> out{};
        // A new Auth already holds Version "2". Without clearing it, a Decode that skipped the
        // member would still pass.
        if constexpr (requires { out.Version.clear(); }) out.Version.clear();
        ASSERT_TRUE(Decode(Encode(in), out)) << Encode(in);
        EXPECT_EQ(out, want) << Encode(in);
    };
    Auth auth{{"2"}, "c\u2028", sampleAuthExtra()};
    check(auth, auth);
    check(bind, bindBack);
    AuthResp ar{"2", "c", "refused: <x>", bj::parse(R"({"a":[1,-2,3.25,"\u0026"]})")};
    check(ar, ar);
    UnbindResp ur{"", bj::parse("[true,false,null]")};
    check(ur, ur);
    check(ProxyHeader{"t", "1.2.3.4:5"}, ProxyHeader{"t", "1.2.3.4:5"});
}

TEST(Unpack, ExtrasIntoTypedRecords) {
    AuthResp resp;
    // "version" matches in spite of its case, and "x", which the record does not have, is dropped.
    ASSERT_TRUE(Decode(
        R"({"Extra":{"version":"v","Cookie":"ck","AccountName":"acc","PlanName":"free","x":1}})", resp));
    AuthRespExtra e;
    ASSERT_TRUE(Unpack(resp.Extra, e));
    EXPECT_EQ(e, (AuthRespExtra{"v", "ck", "acc", "free"}));

    // An absent Extra leaves the record as it was.
    BindRespExtra t{"old"};
    // An empty bj::value is encoded as null, and Decode leaves the record alone on null.
    ASSERT_TRUE(Unpack(bj::value(), t));
    EXPECT_EQ(t.Token, "old");

    auto r = Unpack(bj::value("nope"), t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "json: cannot unmarshal string into value of type proto.BindRespExtra");

    // Typed records convert too (field names match case-insensitively).
    TLSOptions tls;
    // The conversion goes through JSON text, so Auth is just an unknown key to TLSOptions and is
    // dropped.
    ASSERT_TRUE(Unpack(HTTPOptions{"h", "a", "s"}, tls));
    EXPECT_EQ(tls, (TLSOptions{"h", "s"}));
}

TEST(UnpackProtoOpts, PicksRecordByProto) {
    // "https" shares the record of "http". Options of null still give a TCPOptions, an empty one,
    // because UnpackProtoOpts creates the record before it unpacks into it.
    struct Case {
        const char* proto;
        const char* opts;
        BindOpts want;
    } cases[] = {
        {"tcp", R"({"Addr":"198.51.100.4:12345"})", TCPOptions{"198.51.100.4:12345"}},
        {"http", R"({"hostname":"h","Auth":"u:p","Subdomain":"s"})", HTTPOptions{"h", "u:p", "s"}},
        {"https", R"({"Subdomain":"s"})", HTTPOptions{"", "", "s"}},
        {"tls", R"({"Hostname":"h","Subdomain":"s","Extra":1})", TLSOptions{"h", "s"}},
        {"ssh", R"({"Username":"u","Password":"p"})", SSHOptions{"", "u", "p"}},
        {"tcp", "null", TCPOptions{}},
    };
    for (const auto& c : cases) {
        BindResp resp;
        ASSERT_TRUE(Decode(std::string(R"({"Proto":")") + c.proto + R"(","Opts":)" + c.opts + "}", resp));
        // resp.Opts is source and target at once. This works because the function fills a local
        // record and moves it in only at the end.
        auto r = UnpackProtoOpts(resp.Proto, resp.Opts, resp);
        ASSERT_TRUE(r) << c.proto << ": " << r.error().message();
        EXPECT_EQ(resp.Opts, c.want) << c.proto;
    }

    // A Bind is typed the same way, also from an already typed record.
    Bind bind{.Proto = "tls", .Opts = HTTPOptions{"h", "a", "s"}};
    ASSERT_TRUE(UnpackProtoOpts(bind.Proto, bind.Opts, bind));
    EXPECT_EQ(bind.Opts, BindOpts(TLSOptions{"h", "s"}));
}

TEST(UnpackProtoOpts, Errors) {
    BindResp resp;
    resp.Opts = bj::parse(R"({"Addr":"x"})");
    // Protocol names must match exactly, unlike the keys of a document.
    for (const char* proto : {"udp", "TCP", "Http", ""}) {
        auto r = UnpackProtoOpts(proto, resp.Opts, resp);
        ASSERT_FALSE(r) << proto;
        EXPECT_EQ(r.error().message(), std::string("invalid protocol: ") + proto);
    }
    // A refused protocol leaves the options as they were.
    EXPECT_EQ(resp.Opts, BindOpts(bj::parse(R"({"Addr":"x"})")));

    auto r = UnpackProtoOpts("tcp", BindOpts(bj::parse(R"({"Addr":7})")), resp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "json: cannot unmarshal number into TCPOptions.Addr of type string");

    Auth auth{.ClientId = "c\"1", .Extra = {.OS = "linux"}};
    // These options must unpack without error, or that error would be returned before the message
    // type is looked at. resp.Opts still holds {"Addr":"x"}, as the failed call above stored
    // nothing.
    r = UnpackProtoOpts("tcp", resp.Opts, auth);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              R"(unknown type for bindMsg: proto.Auth{Version:[]string{"2"}, ClientId:"c\"1", )"
              R"(Extra:proto.AuthExtra{OS:"linux", Arch:"", Authtoken:"", Version:"", Hostname:"", )"
              R"(UserAgent:"", Metadata:"", Cookie:""}})");
    // Open JSON inside the message is spelled out with its types too, down to the nested list.
    Unbind ub{.Extra = bj::parse(R"({"k":[1,"v"]})")};
    r = UnpackProtoOpts("tcp", resp.Opts, ub);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), R"(unknown type for bindMsg: proto.Unbind{Id:"", ClientId:"", )"
                                   R"(Extra:map[string]interface {}{"k":[]interface {}{1, "v"}}})");
}

TEST(ProxyHeader, FramingIsLittleEndian) {
    ProxyHeader h{"t1", "203.0.113.7:5"};
    // The prefix below spells this size out as 0x28, so the test stops here if the document's
    // length changes.
    ASSERT_EQ(Encode(h).size(), 40u);
    std::string framed = EncodeProxyHeader(h);
    // The explicit length 8 is needed because the literal contains zero bytes.
    EXPECT_EQ(framed.substr(0, 8), std::string("\x28\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(framed.substr(8), Encode(h));

    // Big lengths put their low byte first.
    ProxyHeader big{std::string(300, 'i'), ""};
    // The document is 325 bytes long: 300 for the id and 25 for the rest. 325 is 0x145, hence 45
    // 01.
    EXPECT_EQ(EncodeProxyHeader(big).substr(0, 8), std::string("\x45\x01\0\0\0\0\0\0", 8));
}

TEST(ProxyHeader, ReadsHeaderAndLeavesData) {
    asio::io_context io;
    ProxyHeader h{"t1", "203.0.113.7:51234"};
    // Reads of 1 and 3 bytes split even the length prefix. 4096 offers header and data at once, so
    // the reader itself must ask for no more than the header.
    for (std::size_t chunk : {1u, 3u, 4096u}) {
        MemConn c(EncodeProxyHeader(h) + "GET / HTTP/1.1\r\n", chunk);
        auto got = runAwait(io, ReadProxyHeader(c));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, h);
        EXPECT_EQ(c.rest(), "GET / HTTP/1.1\r\n") << chunk;
    }

    // The whole declared length is consumed, even past the document.
    std::string doc = R"({"Id":"t2"}  x)";
    // The document has 14 bytes, so its length fits the lowest byte and the other seven are zero.
    std::string framed = std::string(1, static_cast<char>(doc.size())) + std::string(7, '\0') + doc + "data";
    MemConn c(framed, 5);
    auto got = runAwait(io, ReadProxyHeader(c));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Id, "t2");
    EXPECT_EQ(c.rest(), "data");

    asio::io_context io2;
    MemConn w("", 1);
    ASSERT_TRUE(runAwait(io2, WriteProxyHeader(w, h)));
    // Length and document must leave in one write.
    ASSERT_EQ(w.writes.size(), 1u);
    EXPECT_EQ(w.writes[0], EncodeProxyHeader(h));
}

TEST(ProxyHeader, Errors) {
    // The eight bytes of n, lowest first: le(10) is 0a and seven zeros, le(-1) is eight ff bytes.
    // The shift is done on the unsigned value.
    auto le = [](std::int64_t n) {
        std::string s(8, '\0');
        for (int i = 0; i < 8; ++i)
            s[i] = static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
        return s;
    };
    // "cut document" declares 6 bytes, so only {"Id": is parsed although the rest is there to
    // read. Lengths of zero and below act like an empty document. The large length is refused for
    // its value alone: with two bytes behind it, reading the body would have ended in "unexpected
    // EOF".
    struct Case {
        const char* name;
        std::string in;
        const char* err;
    } cases[] = {
        {"nothing", "", "EOF"},
        {"short length", std::string("\x05\0\0", 3), "unexpected EOF"},
        {"no body", le(10), "unexpected EOF"},
        {"short body", le(10) + R"({"Id")", "unexpected EOF"},
        {"cut document", le(6) + R"({"Id":"x"})", "unexpected EOF"},
        {"not json", le(4) + "abcd", "json: syntax error"},
        {"zero length", le(0) + "{}", "EOF"},
        {"negative length", le(-1) + "{}", "EOF"},
        {"too long", le(1 << 20) + "{}", "proxy header of 1048576 bytes is too large"},
        {"wrong type", le(8) + R"({"Id":1})",
         "json: cannot unmarshal number into ProxyHeader.Id of type string"},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        MemConn conn(c.in, 64);
        auto got = runAwait(io, ReadProxyHeader(conn));
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
}

TEST(Messages, WriteAndReadOverConn) {
    asio::io_context io;
    MemConn w("", 1);
    Bind b{.ClientId = "t1", .Proto = "tcp", .Opts = TCPOptions{"a"}};
    ASSERT_TRUE(runAwait(io, WriteMsg(w, b)));
    ASSERT_EQ(w.writes.size(), 1u); // document and newline in one write
    EXPECT_EQ(w.writes[0], Encode(b) + "\n");

    // A response is taken as soon as its document is complete, however it is
    // split, whatever follows it.
    std::string resp =
        R"( {"Id":"t1","URL":"tcp://x:1","Proto":"tcp","Opts":{"Addr":"x:1"},"Error":""}{"junk)";
    for (std::size_t chunk : {1u, 7u, 4096u}) {
        MemConn r(resp, chunk);
        auto got = runAwait(io, ReadMsg<BindResp>(r));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->URL, "tcp://x:1");
    }

    // The last input is one byte over maxMessageSize. Its open bracket keeps the document
    // incomplete, so the size limit is what ends the reading.
    struct Case {
        std::string in;
        const char* err;
    } cases[] = {
        {"", "EOF"},
        {" \n ", "EOF"},
        {R"({"Error":)", "unexpected EOF"},
        {R"({"Error" 1})", "json: syntax error"},
        {R"({"Error":1})", "json: cannot unmarshal number into UnbindResp.Error of type string"},
        {"[" + std::string(maxMessageSize, ' '), "json document larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        MemConn r(c.in, 4096);
        auto got = runAwait(io, ReadMsg<UnbindResp>(r));
        // Only the start of the input is printed, as one case is over a megabyte long.
        ASSERT_FALSE(got) << c.in.substr(0, 20);
        EXPECT_EQ(got.error().message(), c.err);
    }
    // A bare number ends with the stream.
    MemConn n("42", 1);
    // A number has no closing mark: after "42" another digit could follow, so only the end of the
    // stream completes it.
    auto v = runAwait(io, ReadJSON(n));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, bj::value(42));
}
