/*
 * Parses the HTTP passing through a connection in both directions far enough to replace the heads,
 * while body bytes go on as they came. Read pulls input into in_, and parseRequest turns it into a
 * rewritten head in head_ or a count of ready body bytes, which Read hands out in that order. In
 * Write, parseResponses collects rewritten heads and slices of the caller's data, and one Writev
 * sends them. The halves share outstanding_, filled as requests are parsed and emptied by final
 * responses, since framing a response depends on whether it answers a HEAD.
 */
#include "tavro/tunnel/host_rewrite.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>
#include <fmt/format.h>

namespace tavro {

namespace http = boost::beast::http;
namespace beast = boost::beast;

namespace rewrite {

inline constexpr std::uint32_t maxHeadBytes = 1 << 20;

// Keeps the head of one message and drops its body: the body's bytes are
// forwarded as they were on the wire, so only their framing matters here.
template <bool isRequest> class headParser final : public http::basic_parser<isRequest> {
public:
    // The body has no limit because it is not stored. With eager off, put() stops right after the
    // head, so its return value marks where the body begins; the callers turn eager on once the
    // head has been rewritten.
    headParser() {
        this->header_limit(maxHeadBytes);
        this->body_limit(boost::none);
        this->eager(false);
    }
    http::header<isRequest> head;

private:
    void on_request_impl(http::verb method, beast::string_view methodStr, beast::string_view target,
                         int version, error_code&) override {
        if constexpr (isRequest) {
            if (method != http::verb::unknown)
                head.method(method);
            else
                head.method_string(methodStr);
            head.target(target);
            head.version(version);
        }
    }
    void on_response_impl(int code, beast::string_view reason, int version, error_code&) override {
        if constexpr (!isRequest) {
            head.result(static_cast<unsigned>(code));
            head.version(version);
            head.reason(reason);
        }
    }
    void on_field_impl(http::field name, beast::string_view nameStr, beast::string_view value,
                       error_code&) override {
        // insert keeps repeated fields such as Set-Cookie apart, where set would replace the
        // earlier ones; nameStr keeps the sender's spelling.
        head.insert(name, nameStr, value);
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

} // namespace rewrite

namespace {

constexpr std::size_t readChunk = 32 * 1024;

void appendVersion(std::string& out, unsigned v) {
    fmt::format_to(std::back_inserter(out), "HTTP/{}.{}", v / 10, v % 10);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

// The Host of a request: its Host header, or the authority of an
// absolute-form target.
std::string requestHost(const http::request_header<>& h) {
    if (auto it = h.find(http::field::host); it != h.end()) return std::string(it->value());
    auto u = boost::urls::parse_uri(h.target());
    if (u && u->has_authority()) return std::string(u->encoded_host_and_port());
    return "";
}

// The first Host field keeps its place and spelling but gets the new value, with X-Original-Host
// directly after it; further Host fields are dropped, and a request without one gets it at the
// end. When the request's host already equals host, byte for byte, no X-Original-Host is added and
// one sent by the client stays.
std::string rewriteRequestHead(const http::request_header<>& h, const std::string& host) {
    std::string orig = requestHost(h);
    bool setOriginal = orig != host;
    std::string out;
    out.reserve(256);
    out.append(h.method_string());
    out.push_back(' ');
    out.append(h.target());
    out.push_back(' ');
    appendVersion(out, h.version());
    out.append("\r\n");
    bool hostDone = false;
    auto addHost = [&](std::string_view name) {
        appendField(out, name, host);
        if (setOriginal) appendField(out, "X-Original-Host", orig);
        hostDone = true;
    };
    for (const auto& f : h) {
        if (f.name() == http::field::host) {
            if (!hostDone) addHost(f.name_string());
            continue;
        }
        if (setOriginal && beast::iequals(f.name_string(), "X-Original-Host")) continue;
        appendField(out, f.name_string(), f.value());
    }
    if (!hostDone) addHost("Host");
    out.append("\r\n");
    return out;
}

std::string rewriteLocation(std::string_view loc, const std::string& host, const std::string& originalHost) {
    auto u = boost::urls::parse_uri_reference(loc);
    if (!u || !u->has_authority() || u->encoded_host_and_port() != host) return std::string(loc);
    boost::urls::url nu(*u);
    std::string authority;
    if (u->has_userinfo()) authority = std::string(u->encoded_userinfo()) + "@";
    authority += originalHost;
    auto r = nu.set_encoded_authority(authority);
    (void)r;
    return std::string(nu.buffer());
}

std::string rewriteResponseHead(const http::response_header<>& h, const std::string& host,
                                const std::string& originalHost) {
    std::string out;
    out.reserve(256);
    appendVersion(out, h.version());
    fmt::format_to(std::back_inserter(out), " {:03d} ", h.result_int());
    out.append(h.reason());
    out.append("\r\n");
    for (const auto& f : h) {
        if (f.name() == http::field::location) {
            appendField(out, f.name_string(), rewriteLocation(f.value(), host, originalHost));
            continue;
        }
        appendField(out, f.name_string(), f.value());
    }
    out.append("\r\n");
    return out;
}

std::size_t copyOut(asio::mutable_buffer buf, std::string_view from) {
    std::size_t n = std::min(buf.size(), from.size());
    std::memcpy(buf.data(), from.data(), n);
    return n;
}

} // namespace

std::optional<std::string> urlHost(std::string_view url) {
    auto u = boost::urls::parse_uri_reference(url);
    if (!u) return std::nullopt;
    return std::string(u->encoded_host_and_port());
}

hostRewritingConn::hostRewritingConn(ConnPtr conn, std::string host, std::string originalHost)
    : ForwardingConn(std::move(conn)), host_(std::move(host)), originalHost_(std::move(originalHost)) {}

// Defined here because the header only declares headParser, and destroying the unique_ptr members
// needs the full type.
hostRewritingConn::~hostRewritingConn() = default;

// True means Read should look again at head_, ready_ and reqMode_. Read calls this with head_ and
// ready_ used up, so a new head cannot overtake earlier body bytes.
bool hostRewritingConn::parseRequest() {
    std::size_t start = pos_ + ready_;
    if (start >= in_.size()) return false;
    asio::const_buffer avail(in_.data() + start, in_.size() - start);
    error_code ec;
    if (reqMode_ == mode::head) {
        if (!reqParser_) reqParser_ = std::make_unique<rewrite::headParser<true>>();
        std::size_t n = reqParser_->put(avail, ec);
        pos_ += n; // the head is replaced by its rewritten form
        if (ec == http::error::need_more) return n > 0;
        if (ec) {
            reqMode_ = mode::ended;
            return true;
        }
        head_ = rewriteRequestHead(reqParser_->head, host_);
        headOff_ = 0;
        // Queued before the head is handed out, so the flag is in place by the time the service
        // can answer.
        outstanding_.push_back(reqParser_->head.method() == http::verb::head);
        if (!reqParser_->is_done()) {
            reqMode_ = mode::body;
            reqParser_->eager(true);
            return true;
        }
    } else {
        std::size_t n = reqParser_->put(avail, ec);
        ready_ += n; // body bytes pass as they are
        if (ec == http::error::need_more) return n > 0;
        if (ec) {
            reqMode_ = mode::ended;
            return true;
        }
        if (!reqParser_->is_done()) return true;
    }
    // One request complete.
    bool upgrade = reqParser_->upgrade();
    reqParser_.reset();
    reqMode_ = mode::head;
    if (upgrade) {
        // What follows belongs to the upgraded protocol.
        reqMode_ = mode::raw;
        // Everything left in in_ counts as ready, including body bytes not handed out yet: with
        // 100 bytes buffered and pos_ at 80, ready_ becomes 20. After those, Read goes straight to
        // the lower connection.
        ready_ = in_.size() - pos_;
    }
    return true;
}

Task<Result<std::size_t>> hostRewritingConn::Read(asio::mutable_buffer buf) {
    if (buf.size() == 0) co_return 0;
    for (;;) {
        if (headOff_ < head_.size()) {
            std::size_t n = copyOut(buf, std::string_view(head_).substr(headOff_));
            headOff_ += n;
            if (headOff_ == head_.size()) {
                head_.clear();
                headOff_ = 0;
            }
            co_return n;
        }
        if (ready_ > 0) {
            std::size_t n = copyOut(buf, std::string_view(in_).substr(pos_, ready_));
            pos_ += n;
            ready_ -= n;
            co_return n;
        }
        // Checked after head_ and ready_, so whatever was parsed before the end still goes out.
        if (reqMode_ == mode::ended) co_return fail(ErrEOF);
        if (reqMode_ == mode::raw) {
            auto r = co_await lower_->Read(buf);
            co_return r;
        }
        if (parseRequest()) continue;

        // Needs more input: keep only the bytes not used yet.
        in_.erase(0, pos_);
        pos_ = 0;
        std::size_t have = in_.size();
        // Grows by one chunk, then is cut to what arrived: with 10 bytes kept and 100 received,
        // the size goes 10, 32778, 110. The pending read points into in_, so nothing may change
        // in_ until it returns.
        in_.resize(have + readChunk);
        auto r = co_await lower_->Read(asio::buffer(in_.data() + have, readChunk));
        in_.resize(have + (r ? *r : 0));
        if (!r) reqMode_ = mode::ended; // end of stream, or not a request after all
    }
}

// The collected buffers point into data and heads, so both must outlive their use. heads is a
// deque because push_back leaves its existing strings in place; a growing vector would move them
// and break earlier buffers. respParser_ keeps its state between calls, so a response may span
// several writes.
Result<std::size_t> hostRewritingConn::parseResponses(std::string_view data, std::deque<std::string>& heads,
                                                      std::vector<asio::const_buffer>& out) {
    std::size_t off = 0;
    while (off < data.size()) {
        if (respMode_ == mode::raw) {
            out.emplace_back(data.data() + off, data.size() - off);
            return data.size();
        }
        asio::const_buffer avail(data.data() + off, data.size() - off);
        error_code ec;
        if (respMode_ == mode::head) {
            if (!respParser_) {
                respParser_ = std::make_unique<rewrite::headParser<false>>();
                // Has to be set before the first bytes are parsed. After a HEAD and a GET the
                // queue is {true, false}: the first response ends at its head despite a
                // Content-Length of 5, and the second takes its five body bytes.
                if (!outstanding_.empty() && outstanding_.front()) respParser_->skip(true);
            }
            std::size_t n = respParser_->put(avail, ec);
            off += n;
            if (ec == http::error::need_more) {
                if (n == 0) return off;
                continue;
            }
            if (ec) return fail(Error("malformed HTTP response: " + ec.message()));
            const auto& h = respParser_->head;
            heads.push_back(rewriteResponseHead(h, host_, originalHost_));
            out.emplace_back(heads.back().data(), heads.back().size());
            // Interim responses such as 100 leave the entry for the final answer; 101 is final
            // although it is below 200.
            if (h.result_int() >= 200 || h.result_int() == 101) {
                if (!outstanding_.empty()) outstanding_.pop_front();
            }
            if (!respParser_->is_done()) {
                respMode_ = mode::body;
                respParser_->eager(true);
                continue;
            }
        } else {
            std::size_t n = respParser_->put(avail, ec);
            // Added before off moves, since the slice starts at the old offset. Chunk headers are
            // part of n and pass as well.
            if (n > 0) out.emplace_back(data.data() + off, n);
            off += n;
            if (ec == http::error::need_more) {
                if (n == 0) return off;
                continue;
            }
            if (ec) return fail(Error("malformed HTTP response: " + ec.message()));
            // A response with neither a length nor chunking does not become done here, so later
            // writes keep counting as its body.
            if (!respParser_->is_done()) continue;
        }
        // One response complete.
        bool switched = respParser_->head.result_int() == 101;
        respParser_.reset();
        respMode_ = switched ? mode::raw : mode::head;
    }
    return off;
}

Task<Result<std::size_t>> hostRewritingConn::Write(asio::const_buffer buf) {
    if (respErr_) co_return fail(*respErr_);
    if (respMode_ == mode::raw && rin_.empty()) {
        auto r = co_await lower_->Write(buf);
        co_return r;
    }
    std::string_view data(static_cast<const char*>(buf.data()), buf.size());
    if (!rin_.empty()) {
        rin_.append(data);
        data = rin_;
    }
    std::deque<std::string> heads;
    std::vector<asio::const_buffer> out;
    auto used = parseResponses(data, heads, out);
    // Sent before used is checked, so responses parsed ahead of a malformed one still go out.
    if (!out.empty()) {
        auto w = co_await lower_->Writev(out);
        if (!w) {
            // The parser is already past these bytes, so a later write could not resume; the error
            // is kept for good.
            respErr_ = w.error();
            co_return fail(w.error());
        }
    }
    if (!used) {
        respErr_ = used.error();
        co_return fail(used.error());
    }
    // Keep an incomplete head or chunk header for the next write.
    rin_ = std::string(data.substr(*used));
    // Bytes held back in rin_ count as written, since the caller must not send them again.
    co_return buf.size();
}

} // namespace tavro
