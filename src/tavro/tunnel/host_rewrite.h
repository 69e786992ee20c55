// Host-header rewriting: the connection a proxied HTTP connection is seen
// through when the tunnel asks for another Host header than the public one.
// Requests read from it carry the configured host (and the public one in
// X-Original-Host); responses written to it have a Location that names the
// configured host turned back into the public host.
#pragma once

#include "lib/base/forwarding_conn.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace tavro {

namespace rewrite {
template <bool isRequest> class headParser;
}

class hostRewritingConn final : public ForwardingConn<> {
public:
    // host: the Host header the local service gets; originalHost: the host
    // part of the public URL.
    hostRewritingConn(ConnPtr conn, std::string host, std::string originalHost);
    ~hostRewritingConn() override;

    // The request stream with each request's head rewritten; bodies pass as
    // they are. The stream ends at the first bytes that are not an HTTP
    // request. After a request asking for a protocol upgrade the rest passes
    // unchanged.
    Task<Result<std::size_t>> Read(asio::mutable_buffer buf) override;
    // Responses with Location rewritten, bodies as they are. Bytes that are
    // not an HTTP response make this write and every later one fail. After a
    // "101 Switching Protocols" the rest passes unchanged.
    Task<Result<std::size_t>> Write(asio::const_buffer buf) override;
    // Buffer by buffer through Write, so every byte is rewritten.
    Task<Result<std::size_t>> Writev(std::span<const asio::const_buffer> bufs) override {
        return Conn::Writev(bufs);
    }

private:
    enum class mode { head, body, raw, ended };

    // Request half: parses what is buffered; false when it needs more input.
    bool parseRequest();
    // Response half: parses data, collecting what to write; the bytes it
    // could not use yet are left at the end of data from the returned offset.
    Result<std::size_t> parseResponses(std::string_view data, std::deque<std::string>& heads,
                                       std::vector<asio::const_buffer>& out);

    std::string host_, originalHost_;

    // Request half. in_[pos_, pos_+ready_) is parsed body to hand out as it
    // is; after it come bytes not parsed yet.
    mode reqMode_ = mode::head;
    std::unique_ptr<rewrite::headParser<true>> reqParser_;
    std::string in_;
    std::size_t pos_ = 0, ready_ = 0;
    std::string head_;
    std::size_t headOff_ = 0;

    // Whether each request still waiting for its final response was a HEAD
    // (its response has no body whatever its headers say).
    std::deque<bool> outstanding_;

    // Response half: a head or chunk header not complete yet.
    mode respMode_ = mode::head;
    std::unique_ptr<rewrite::headParser<false>> respParser_;
    std::string rin_;
    std::optional<Error> respErr_;
};

// The host part of a URL ("host" or "host:port"); empty when it does not
// parse.
std::optional<std::string> urlHost(std::string_view url);

} // namespace tavro
