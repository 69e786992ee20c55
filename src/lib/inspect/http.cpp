#include "lib/inspect/http.h"

#include "lib/base/async.h"
#include "lib/inspect/captured_bufio.h"
#include "lib/inspect/conn.h"
#include "log/handler.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <deque>
#include <optional>

namespace tavro::inspect {

namespace http = boost::beast::http;
namespace beast = boost::beast;

std::string_view capturedBody(std::string_view captured, std::int64_t headSize) {
    if (headSize < 0 || static_cast<std::size_t>(headSize) >= captured.size()) return {};
    return captured.substr(static_cast<std::size_t>(headSize));
}

namespace {

// Parses one message head into a compact head of its own and drops the body,
// so bodies are never copied. Trailers are not kept: the head has already
// been handed on when they arrive.
template <bool isRequest> class headParser final : public http::basic_parser<isRequest> {
public:
    using Head = CompactHead<isRequest>;

    // The builder is the parser task's, kept from message to message.
    explicit headParser(HeadBuilder* b) : builder_(b) {
        this->header_limit(maxHeadBytes);
        this->body_limit(boost::none);
        this->eager(false);
    }
    // Set once the head is complete.
    const std::shared_ptr<const Head>& head() const { return head_; }

private:
    void on_request_impl(http::verb method, beast::string_view methodStr, beast::string_view target,
                         int version, error_code&) override {
        if constexpr (isRequest)
            builder_->startRequest(method, methodStr, target, static_cast<unsigned>(version));
    }
    void on_response_impl(int code, beast::string_view reason, int version, error_code&) override {
        if constexpr (!isRequest)
            builder_->startResponse(static_cast<unsigned>(code), reason, static_cast<unsigned>(version));
    }
    void on_field_impl(http::field name, beast::string_view nameStr, beast::string_view value,
                       error_code&) override {
        if (!this->is_header_done()) builder_->addField(name, nameStr, value);
    }
    void on_header_impl(error_code&) override { head_ = builder_->template finish<isRequest>(); }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    HeadBuilder* builder_;
    std::shared_ptr<const Head> head_;
};

// Whether n pending bytes may be handed to the parser. Beast's chunk parser
// takes for granted that once it has seen the size line of the last chunk,
// it is never called again with fewer than five bytes ("0\r\n" and the first
// of the trailer); bytes that arrive one or two at a time would break that.
// No rest of a chunked body that completes it is shorter, so waiting for
// five costs nothing but a little latency.
template <bool isRequest> bool enough(const headParser<isRequest>& p, std::size_t n) {
    if (n == 0) return false;
    return n >= 5 || !p.is_header_done() || !p.chunked();
}

// Parses the bytes already there until done(*p) holds: the outcome then, or
// once the bytes are wrong; nothing while more bytes are needed. The wait for
// them is the parser task's own, so a message costs no task of its own.
template <bool isRequest, class Done>
std::optional<Result<void>> parseAvailable(capturedBufio* br, headParser<isRequest>* p, Done done) {
    while (!done(*p)) {
        auto in = br->input();
        if (!enough(*p, in.size())) return std::nullopt;
        error_code ec;
        std::size_t n = p->put(asio::const_buffer(in.data(), in.size()), ec);
        br->consume(n);
        if (ec && ec != http::error::need_more) return fail(Error(ec.message()));
        if (ec || n == 0) return std::nullopt;
    }
    return Result<void>{};
}

// The head's bytes already there (see parseAvailable).
template <bool isRequest>
std::optional<Result<void>> headAvailable(capturedBufio* br, headParser<isRequest>* p) {
    return parseAvailable(br, p, [](const headParser<isRequest>& q) { return q.is_header_done(); });
}

// The outcome of a head for which the stream ended: ErrEOF when the message
// had not begun.
template <bool isRequest> Result<void> headCutShort(const headParser<isRequest>& p) {
    return fail(p.got_some() ? Error(ErrUnexpectedEOF) : Error(ErrEOF));
}

// Parses a body's bytes as they are written, inside the write, while its
// task waits: the body's bytes are only counted (and captured up to the
// limit), so the connection need not wait for the task to be scheduled.
// The end of the body, a failure or bytes the parser cannot take yet go back
// to the task.
template <bool isRequest> class bodyFeeder final : public Pipe::Feeder {
public:
    bodyFeeder(capturedBufio* br, headParser<isRequest>* p) : br_(br), p_(p) { br_->setFeeder(this); }
    ~bodyFeeder() { br_->setFeeder(nullptr); }
    bodyFeeder(const bodyFeeder&) = delete;
    bodyFeeder& operator=(const bodyFeeder&) = delete;

    bool feed() override {
        while (!p_->is_done() && !err_) {
            auto in = br_->input();
            if (!enough(*p_, in.size())) return in.empty();
            error_code ec;
            std::size_t n = p_->put(asio::const_buffer(in.data(), in.size()), ec);
            br_->consume(n);
            if (ec && ec != http::error::need_more) {
                err_ = ec;
                return false;
            }
            if (ec || n == 0) return br_->input().empty();
        }
        return false;
    }
    const error_code& error() const { return err_; }

private:
    capturedBufio* br_;
    headParser<isRequest>* p_;
    error_code err_;
};

// Prepares the parser and the reader for the body that follows the head.
template <bool isRequest> void startBody(capturedBufio* br, headParser<isRequest>* p) {
    p->eager(true);
    if (auto len = p->content_length(); len && *len <= ~std::uint64_t(0) - br->LenRead())
        br->expect(static_cast<std::uint64_t>(br->LenRead()) + *len);
}

// The body's bytes already there (see parseAvailable): a message without a
// body, or a small one that came with its head, needs no wait.
template <bool isRequest>
std::optional<Result<void>> bodyAvailable(capturedBufio* br, headParser<isRequest>* p) {
    return parseAvailable(br, p, [](const headParser<isRequest>& q) { return q.is_done(); });
}

// Reads the rest of a started body, as the head frames it, to its end and
// drops it.
template <bool isRequest> Task<Result<void>> readBody(capturedBufio* br, headParser<isRequest>* p) {
    bodyFeeder<isRequest> feeder(br, p);
    while (!p->is_done()) {
        auto in = br->input();
        if (enough(*p, in.size())) {
            error_code ec;
            std::size_t n = p->put(asio::const_buffer(in.data(), in.size()), ec);
            br->consume(n);
            if (ec && ec != http::error::need_more) co_return fail(Error(ec.message()));
            if (!ec && n > 0) continue;
        }
        bool ok = co_await br->more();
        if (feeder.error()) co_return fail(Error(feeder.error().message()));
        if (p->is_done()) break;
        if (!ok) {
            if (!p->need_eof()) co_return fail(ErrUnexpectedEOF);
            error_code ec;
            p->put_eof(ec);
            if (ec) co_return fail(Error(ec.message()));
        }
    }
    co_return Result<void>{};
}

// Parsed requests waiting for their responses. Bounded, so the request
// parser cannot run far ahead; abandoned once the response parser has given
// up, so the request side then never waits for it.
class requestQueue {
public:
    requestQueue(const Executor& ex, std::shared_ptr<Signal> receiverWake)
        : wake_(std::move(receiverWake)), space_(ex, 1) {}

    bool full() const { return !abandoned_ && q_.size() >= requestQueueCapacity; }
    // Queues r when there is room (or the queue is abandoned): false when
    // the caller must wait in push instead.
    bool tryPush(std::shared_ptr<const RequestHead>& r) {
        if (full()) return false;
        if (!abandoned_) {
            q_.push_back(std::move(r));
            if (!quiet_) trySend(*wake_);
        }
        return true;
    }
    Task<void> push(std::shared_ptr<const RequestHead> r) {
        while (!tryPush(r)) {
            bool ok = co_await recv(space_);
            if (!ok) co_return;
        }
    }
    bool tryPop(std::shared_ptr<const RequestHead>* out) {
        if (q_.empty()) return false;
        *out = std::move(q_.front());
        q_.pop_front();
        trySend(space_);
        return true;
    }
    // While the response side waits with no response bytes at hand, a
    // request queued meanwhile wakes nobody: the arrival of those bytes wakes
    // the response side, which then finds it.
    void quiet(bool q) { quiet_ = q; }
    // No more requests will come.
    void close() {
        closed_ = true;
        trySend(*wake_);
    }
    bool closed() const { return closed_; }
    void abandon() {
        abandoned_ = true;
        q_.clear();
        trySend(space_);
    }

private:
    std::shared_ptr<Signal> wake_;
    Signal space_;
    std::deque<std::shared_ptr<const RequestHead>> q_;
    bool closed_ = false;
    bool abandoned_ = false;
    bool quiet_ = false;
};

struct capture {
    capture(const Executor& ex, std::shared_ptr<Signal> respWake)
        : respWake(respWake), queue(ex, std::move(respWake)) {}

    std::function<Task<void>(RequestPtr)> reqCallback;
    std::function<Task<void>(ResponsePtr)> respCallback;
    std::int64_t maxSize = 0;
    log::Logger log;
    // Whether the per-message Debug records go anywhere now: when they do
    // not (the default), their values are not even made.
    bool debugging() const { return log.Enabled(log::Lvl::Debug); }
    PipePtr reqPipe, respPipe;
    // Wakes the response parser for response bytes and for queue changes.
    std::shared_ptr<Signal> respWake;
    requestQueue queue;
};

// The path of a request target, for logs.
std::string_view targetPath(std::string_view target) {
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return target.substr(0, target.find_first_of("?#"));
}

bool upgradesToWebsocket(const RequestHead& h) {
    return beast::iequals(h[http::field::upgrade], "websocket");
}

Time now() {
    return std::chrono::system_clock::now();
}

Task<void> requestParser(std::shared_ptr<capture> st) {
    capturedBufio br(*st->reqPipe, st->maxSize);
    HeadBuilder builder;
    while (true) {
        br.Reset();
        headParser<true> p(&builder);
        std::optional<Result<void>> h;
        while (!(h = headAvailable(&br, &p))) {
            bool got = co_await br.more();
            if (!got) {
                h = headCutShort(p);
                break;
            }
        }
        if (!*h) {
            st->log.Debug("http.ReadRequest", "err", h->error());
            break;
        }
        std::shared_ptr<const RequestHead> head = p.head();
        if (st->debugging()) st->log.Debug("got request", "path", targetPath(head->target()));
        auto queued = head;
        if (!st->queue.tryPush(queued)) {
            st->reqPipe->release();
            co_await st->queue.push(std::move(queued));
        }

        auto rec = std::make_shared<Request>();
        rec->headSize = br.LenRead();
        rec->HeaderDone = now();
        startBody(&br, &p);
        auto b = bodyAvailable(&br, &p);
        if (!b) {
            auto rest = co_await readBody(&br, &p);
            b = std::move(rest);
        }
        if (!*b) break;
        rec->Request = head;
        rec->BodyDone = now();
        rec->Size = br.LenRead();
        rec->BodySize = rec->Size - rec->headSize;
        rec->Captured = br.takeCaptured();
        if (st->reqCallback) {
            st->reqPipe->release();
            RequestPtr r = std::move(rec);
            Task<void> cb = st->reqCallback(std::move(r));
            co_await std::move(cb);
        }
        if (upgradesToWebsocket(*head)) {
            st->log.Debug("upgrading to websocket");
            break;
        }
    }
    st->queue.close();
    co_await br.drain();
}

// The request the next response answers (null when no more requests will
// come). False when the response side should stop. A server that speaks
// first must not wait for its client's request: its bytes pile up meanwhile,
// up to a bound, beyond which the responses are not followed.
Task<bool> nextRequest(capture* st, std::shared_ptr<const RequestHead>* out) {
    Pipe& pipe = *st->respPipe;
    while (true) {
        if (st->queue.tryPop(out) || st->queue.closed()) {
            pipe.hold(0);
            co_return true;
        }
        // The responses have ended: nothing will come to pair with the
        // requests still arriving, and waiting (quietly, for response bytes)
        // would soon leave the request side waiting for room in the queue.
        if (pipe.eof()) co_return false;
        pipe.release();
        pipe.hold(maxEarlyResponseBytes);
        if (pipe.writerStuck()) {
            st->log.Debug("http.ReadResponse", "err", "response without request");
            co_return false;
        }
        st->queue.quiet(pipe.pending().empty());
        bool ok = co_await recv(*st->respWake);
        st->queue.quiet(false);
        if (!ok) co_return false;
    }
}

// Parses the responses to one request (interim ones first). False when the
// response side should stop.
Task<bool> readResponses(capture* st, capturedBufio* br, HeadBuilder* builder,
                         std::shared_ptr<const RequestHead> req) {
    while (true) {
        br->Reset();
        headParser<false> p(builder);
        if (req && req->method() == http::verb::head) p.skip(true);
        std::optional<Result<void>> h;
        while (!(h = headAvailable(br, &p))) {
            bool got = co_await br->more();
            if (!got) {
                h = headCutShort(p);
                break;
            }
        }
        if (!*h) {
            st->log.Debug("http.ReadResponse", "err", h->error());
            co_return false;
        }
        if (st->debugging()) {
            if (req)
                st->log.Debug("got response for request", "reqpath", targetPath(req->target()));
            else
                st->log.Debug("read response without request");
        }

        auto rec = std::make_shared<Response>();
        rec->headSize = br->LenRead();
        rec->HeaderDone = now();
        startBody(br, &p);
        auto b = bodyAvailable(br, &p);
        if (!b) {
            auto rest = co_await readBody(br, &p);
            b = std::move(rest);
        }
        if (!*b) co_return false;
        rec->Request = req;
        rec->Response = p.head();
        rec->BodyDone = now();
        rec->Size = br->LenRead();
        rec->BodySize = rec->Size - rec->headSize;
        rec->Captured = br->takeCaptured();
        // Every informational answer but the switch of protocols comes before
        // the final one to the same request ("103 Early Hints" as much as
        // "100 Continue"); taking the next request after it would pair every
        // later answer with the wrong request.
        const int status = rec->Response->result_int();
        bool interim = status / 100 == 1 && status != 101;
        if (st->respCallback) {
            st->respPipe->release();
            ResponsePtr r = std::move(rec);
            Task<void> cb = st->respCallback(std::move(r));
            co_await std::move(cb);
        }
        if (req && upgradesToWebsocket(*req)) {
            st->log.Debug("upgrading to websocket");
            co_return false;
        }
        if (!interim) co_return true;
    }
}

Task<void> responseParser(std::shared_ptr<capture> st) {
    capturedBufio br(*st->respPipe, st->maxSize);
    HeadBuilder builder;
    while (true) {
        std::shared_ptr<const RequestHead> req;
        // The request is usually queued already: taken without a task.
        if (st->queue.tryPop(&req) || st->queue.closed()) {
            st->respPipe->hold(0);
        } else {
            bool ok = co_await nextRequest(st.get(), &req);
            if (!ok) break;
        }
        bool more = co_await readResponses(st.get(), &br, &builder, std::move(req));
        if (!more) break;
    }
    st->queue.abandon();
    co_await br.drain();
}

log::Logger defaultLogger() {
    auto l = log::New("pkg", "lib/inspect");
    l.SetHandler(log::DiscardHandler());
    return l;
}

} // namespace

ConnPtr HTTP(const Executor& ex, HTTPArgs args) {
    auto respWake = std::make_shared<Signal>(ex, 1);
    auto st = std::make_shared<capture>(ex, respWake);
    // Invert: the requests are what the peer sends us (read), the responses
    // what we send back (written).
    Observed o = args.Invert ? Conn(ex, std::move(args.Conn), respWake, nullptr)
                             : Conn(ex, std::move(args.Conn), nullptr, respWake);
    st->reqPipe = args.Invert ? o.read : o.written;
    st->respPipe = args.Invert ? o.written : o.read;
    st->reqCallback = std::move(args.ReqCallback);
    st->respCallback = std::move(args.RespCallback);
    st->maxSize = args.MaxSize;
    st->log = args.Logger ? *args.Logger : defaultLogger();
    spawn(ex, requestParser(st), "inspect request parser");
    spawn(ex, responseParser(st), "inspect response parser");
    return o.conn;
}

} // namespace tavro::inspect
