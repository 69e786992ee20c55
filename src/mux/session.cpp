#include "mux/session.h"

#include "lib/base/async.h"
#include "mux/stream.h"
#include "mux/write_req.h"

#include <algorithm>
#include <exception>
#include <fmt/format.h>

namespace tavro::mux {

using detail::WriteReq;
using State = WriteReq::State;
using namespace std::chrono_literals;

namespace {

// At most this many frames go to the connection in one write.
constexpr std::size_t maxBatch = 256;
// And at most about this many bytes: a peer on the same machine reads the
// connection in pieces of this size (as our framer does), and a writer far
// ahead of its reader only fills the kernel's buffers, where waiting data is
// moved at a much higher cost per byte.
constexpr std::size_t maxBatchBytes = 256 * 1024;
// Entries kept for reuse instead of being freed.
constexpr int keepReqs = 256;
// Debug data of a received GOAWAY beyond this is read and dropped.
constexpr std::size_t maxGoAwayDebug = 1 << 20;

Config withDefaults(Config c) {
    if (c.MaxWindowSize == 0) c.MaxWindowSize = defaultMaxWindowSize;
    c.maxReceiveWindow = std::clamp(c.maxReceiveWindow, c.MaxWindowSize, maxReceiveWindowLimit);
    if (c.AcceptBacklog == 0) c.AcceptBacklog = defaultAcceptBacklog;
    if (!c.NewFramer) c.NewFramer = [](Conn& r, Conn& w) { return frame::NewFramer(r, w); };
    if (c.writeFrameQueueDepth <= 0) c.writeFrameQueueDepth = defaultWriteFrameQueueDepth;
    return c;
}

Error cancelled(const error_code& ec) {
    return Error(ec.message());
}

} // namespace

SessionPtr newSession(Executor ex, ConnPtr transport, const Config& config, bool client) {
    auto s =
        std::make_shared<Session>(Session::Private{}, std::move(ex), std::move(transport), config, client);
    s->start();
    return s;
}

SessionPtr Client(Executor ex, ConnPtr transport, const Config& config) {
    return newSession(std::move(ex), std::move(transport), config, true);
}

SessionPtr Server(Executor ex, ConnPtr transport, const Config& config) {
    return newSession(std::move(ex), std::move(transport), config, false);
}

Session::Session(Private, Executor ex, ConnPtr transport, const Config& config, bool client)
    : ex_(std::move(ex)), transport_(std::move(transport)), cfg_(withDefaults(config)), client_(client) {
    framer_ = cfg_.NewFramer(*transport_, *transport_);
    streams_.reserve(128);
    // The client opens 3, 5, 7, ...; the server 2, 4, 6, ...
    local_.lastId = client ? 1 : 0;
    remote_.lastId = client ? 0 : 1;
}

Session::~Session() {
    while (freeReqs_) {
        WriteReq* r = freeReqs_;
        freeReqs_ = r->next;
        delete r;
    }
}

void Session::start() {
    writerRunning_ = true;
    spawn(ex_, readerLoop(shared_from_this()), "mux reader");
    spawn(ex_, writerLoop(shared_from_this()), "mux writer");
}

tavro::Addr Session::LocalAddr() const {
    auto a = transport_->LocalAddr();
    if (a.address.empty()) return {"braido", "braido: local"};
    return a;
}

tavro::Addr Session::RemoteAddr() const {
    auto a = transport_->RemoteAddr();
    if (a.address.empty()) return {"braido", "braido: remote"};
    return a;
}

StreamPtr Session::makeStream(frame::StreamId id, bool fin, bool init) {
    if (cfg_.newStream) return cfg_.newStream(shared_from_this(), id, cfg_.MaxWindowSize, fin, init);
    return std::make_shared<Stream>(shared_from_this(), id, cfg_.MaxWindowSize, fin, init);
}

Result<StreamPtr> Session::OpenStream() {
    if (dying_) return fail(ErrSessionClosed);
    if (remote_.goneAway) return fail(ErrRemoteGoneAway);
    std::uint64_t id = std::uint64_t(local_.lastId) + 2;
    if (id & 0x80000000u) return fail(ErrStreamsExhausted);
    local_.lastId = static_cast<frame::StreamId>(id);
    auto s = makeStream(local_.lastId, false, true);
    streams_[local_.lastId] = s;
    return s;
}

Result<ConnPtr> Session::Open() {
    auto s = OpenStream();
    if (!s) return fail(s.error());
    return ConnPtr(*s);
}

Task<Result<StreamPtr>> Session::AcceptStream() {
    for (;;) {
        if (dying_) co_return fail(dieErr_);
        if (!accept_.empty()) {
            StreamPtr s = std::move(accept_.front());
            accept_.pop_front();
            co_return s;
        }
        // Once the reader has stopped nothing arrives any more; the session is
        // then dying, which the check above reports.
        auto [ec] = co_await acceptEv_.wait();
        if (ec) co_return fail(cancelled(ec));
    }
}

Task<Result<ConnPtr>> Session::Accept() {
    auto s = co_await AcceptStream();
    if (!s) co_return fail(s.error());
    co_return ConnPtr(*s);
}

Result<void> Session::Close() {
    return die(ErrSessionClosed);
}

Task<WaitResult> Session::Wait() {
    co_await waitDead();
    co_return WaitResult{dieErr_, remoteError_, remoteDebug_};
}

Task<void> Session::waitDead() {
    while (!dead_) {
        auto [ec] = co_await deadEv_.wait();
        if (ec) co_return;
    }
}

Task<Result<void>> Session::GoAway(ErrorCode code, std::string debug, Deadline deadline) {
    local_.goneAway = true;
    frame::GoAway g;
    auto p = g.Pack(remote_.lastId, code, asio::buffer(debug));
    if (!p) co_return fail(p.error());
    bool unsent = false;
    // The frame refers to `debug`, which lives in this coroutine until the
    // write is done or abandoned (then the queue holds its own copy).
    auto r = co_await writeFrame(g, deadline, nullptr, &unsent);
    co_return r;
}

// ---- death ----

Result<void> Session::die(Error err) {
    if (dying_) return fail(ErrSessionClosed);
    dying_ = true;
    ErrorCode code;
    std::string text;
    if (err.is(ErrSessionClosed)) {
        code = ErrorCode::NoError;
        text = "no error";
    } else {
        code = codeOf(err);
        text = err.message();
    }
    dieErr_ = std::move(err);

    // Requesters of queued frames are told "session closed" now, so none of
    // those frames may be written later: their bytes may be gone by then.
    dropQueued();
    roomEv_.notifyAll();

    local_.goneAway = true;
    WriteReq* goAway = nullptr;
    frame::GoAway g;
    if (g.Pack(remote_.lastId, code, asio::buffer(text))) {
        goAway = allocReq();
        goAway->frame = g;
        goAway->owned = std::move(text);
        goAway->frame.setBody(asio::buffer(goAway->owned));
        goAway->waited = true;
        enqueue(goAway);
    }

    // Streams fail at once; walk a copy, closing edits the map.
    std::vector<StreamPtr> all;
    all.reserve(streams_.size());
    for (auto& [id, s] : streams_)
        all.push_back(s);
    for (auto& s : all)
        s->closeWith(ErrSessionClosed);
    streams_.clear();
    peerStreams_ = 0;
    accept_.clear();
    acceptEv_.notifyAll();

    spawn(ex_, teardown(shared_from_this(), goAway), "mux teardown");
    return {};
}

Task<void> Session::teardown(SessionPtr self, WriteReq* goAway) {
    if (goAway) {
        // The GOAWAY gets up to 250 ms; a writer that has already failed will
        // not write it at all.
        const Deadline until = Clock::now() + 250ms;
        while (goAway->state != State::Done && writerRunning_) {
            auto r = co_await withTimeout(goAway->done.wait(), until);
            if (!r) break;
        }
        if (goAway->state == State::InFlight) {
            goAway->abandoned = true;
        } else {
            if (goAway->state == State::Queued) unlink(goAway);
            freeReq(goAway);
        }
    }
    (void)transport_->Close();
    dead_ = true;
    deadEv_.notifyAll();
    writerEv_.notifyAll();
    acceptEv_.notifyAll();
}

// ---- outgoing queue ----

WriteReq* Session::allocReq() {
    WriteReq* r;
    if (freeReqs_) {
        r = freeReqs_;
        freeReqs_ = r->next;
        nFreeReqs_--;
    } else {
        r = new WriteReq;
    }
    r->next = r->prev = nullptr;
    r->state = State::Queued;
    r->waited = r->abandoned = false;
    r->wndOwner = nullptr;
    r->wndInc = 0;
    r->result = {};
    return r;
}

void Session::freeReq(WriteReq* r) {
    if (r->wndOwner) {
        r->wndOwner->pendingWnd_ = nullptr;
        r->wndOwner = nullptr;
    }
    if (nFreeReqs_ >= keepReqs || r->done.waiting()) {
        delete r;
        return;
    }
    r->owned.clear();
    r->owned.shrink_to_fit();
    r->next = freeReqs_;
    freeReqs_ = r;
    nFreeReqs_++;
}

void Session::enqueue(WriteReq* r) {
    r->state = State::Queued;
    r->next = nullptr;
    r->prev = qTail_;
    if (qTail_)
        qTail_->next = r;
    else
        qHead_ = r;
    qTail_ = r;
    qLen_++;
    if (writerEv_.waiting()) writerEv_.notifyAll();
}

void Session::unlink(WriteReq* r) {
    if (r->prev)
        r->prev->next = r->next;
    else
        qHead_ = r->next;
    if (r->next)
        r->next->prev = r->prev;
    else
        qTail_ = r->prev;
    r->next = r->prev = nullptr;
    qLen_--;
    passRoom();
}

// One freed slot wakes one requester. A woken requester that then leaves
// without queueing (deadline, cancellation, closed stream) passes the wake on,
// so no slot stays free while others wait.
void Session::passRoom() {
    if (qLen_ < cfg_.writeFrameQueueDepth && roomEv_.waiting()) roomEv_.notifyOne();
}

void Session::complete(WriteReq* r, const Result<void>& res, bool now) {
    if (r->wndOwner) {
        r->wndOwner->pendingWnd_ = nullptr;
        r->wndOwner = nullptr;
    }
    if (r->abandoned || !r->waited) {
        freeReq(r);
        return;
    }
    r->state = State::Done;
    r->result = res;
    // The requester may free r as soon as it runs.
    if (now)
        r->done.notifyAllNow();
    else
        r->done.notifyAll();
}

void Session::dropQueued() {
    while (qHead_) {
        WriteReq* r = qHead_;
        unlink(r);
        complete(r, fail(ErrSessionClosed));
    }
}

Task<Result<void>> Session::writeFrame(const frame::Frame& f, Deadline deadline, Stream* owner,
                                       bool* unsent) {
    *unsent = true;
    if (dying_) co_return fail(ErrSessionClosed);
    const bool timed = deadline != noDeadline;
    if (timed && Clock::now() >= deadline) co_return fail(ErrWriteTimeout);
    PassRoomOnExit pass{this};
    while (qLen_ >= cfg_.writeFrameQueueDepth) {
        pass.armed = true;
        if (timed) {
            auto r = co_await withTimeout(roomEv_.wait(), deadline);
            if (!r) co_return fail(ErrWriteTimeout);
            auto [ec] = *r;
            if (ec) co_return fail(cancelled(ec));
        } else {
            auto [ec] = co_await roomEv_.wait();
            if (ec) co_return fail(cancelled(ec));
        }
        if (dying_) co_return fail(ErrSessionClosed);
    }
    if (owner && !owner->admit(f)) co_return fail(ErrStreamClosed);

    WriteReq* req = allocReq();
    pass.armed = false;
    req->frame = f;
    req->waited = true;
    if (timed && f.body().size() > 0) {
        req->owned.assign(static_cast<const char*>(f.body().data()), f.body().size());
        req->frame.setBody(asio::buffer(req->owned));
    }
    enqueue(req);

    while (req->state != State::Done) {
        error_code ec;
        bool timedOut = false;
        if (timed) {
            auto r = co_await withTimeout(req->done.wait(), deadline);
            if (!r)
                timedOut = true;
            else
                ec = std::get<0>(*r);
        } else {
            auto [e] = co_await req->done.wait();
            ec = e;
        }
        if (!timedOut && !ec) continue;
        if (req->state == State::Done) break;
        if (req->state == State::Queued) {
            unlink(req);
            freeReq(req);
            if (owner) owner->unadmit(f);
            co_return fail(timedOut ? Error(ErrWriteTimeout) : cancelled(ec));
        }
        // In flight: the writer is sending it right now.
        if (timedOut) {
            req->abandoned = true; // it sends from its own copy
            *unsent = false;
            co_return fail(ErrWriteTimeout);
        }
        // Cancelled while the connection may still be reading the caller's
        // bytes: leaving now would let the caller reuse them mid-write, so
        // wait for the writer (it finishes when the write ends or the
        // connection closes) with cancellation exceptions held back.
        bool prev = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        while (req->state != State::Done)
            co_await req->done.wait();
        co_await asio::this_coro::throw_if_cancelled(prev);
    }
    Result<void> res = std::move(req->result);
    freeReq(req);
    *unsent = false;
    co_return res;
}

Task<void> Session::writeFrameAsync(const frame::Frame& f) {
    PassRoomOnExit pass{this};
    while (!dying_ && qLen_ >= cfg_.writeFrameQueueDepth) {
        pass.armed = true;
        auto [ec] = co_await roomEv_.wait();
        if (ec) co_return;
    }
    if (dying_) co_return;
    pass.armed = false;
    queueNow(f);
}

void Session::queueNow(const frame::Frame& f, std::string owned) {
    if (dying_) return;
    WriteReq* req = allocReq();
    req->frame = f;
    if (!owned.empty()) {
        req->owned = std::move(owned);
        req->frame.setBody(asio::buffer(req->owned));
    }
    enqueue(req);
}

void Session::queueWndInc(Stream* s, std::uint32_t n) {
    if (dying_ || n == 0) return;
    WriteReq* p = s->pendingWnd_;
    if (p && p->state == State::Queued && std::uint64_t(p->wndInc) + n <= 0x7FFFFFFFu) {
        frame::WndInc w;
        if (w.Pack(s->id_, p->wndInc + n)) {
            p->frame = w;
            p->wndInc += n;
            return;
        }
    }
    frame::WndInc w;
    auto ok = w.Pack(s->id_, n);
    if (!ok) {
        (void)die(Error(fmt::format("failed to pack WNDINC frame: {}", ok.error().message()),
                        codeInt(ErrorCode::InternalError)));
        return;
    }
    WriteReq* req = allocReq();
    req->frame = w;
    req->wndInc = n;
    req->wndOwner = s;
    s->pendingWnd_ = req;
    enqueue(req);
}

Task<void> Session::writerLoop(SessionPtr self) {
    std::vector<WriteReq*> batch;
    std::vector<const frame::Frame*> frames;
    batch.reserve(maxBatch);
    frames.reserve(maxBatch);
    try {
        for (;;) {
            while (!qHead_ && !dead_) {
                auto [ec] = co_await writerEv_.wait();
                (void)ec;
            }
            if (!qHead_) break;
            batch.clear();
            frames.clear();
            std::size_t bytes = 0;
            while (qHead_ && batch.size() < maxBatch && bytes < maxBatchBytes) {
                WriteReq* r = qHead_;
                bytes += r->frame.head().size() + r->frame.body().size();
                unlink(r);
                r->state = State::InFlight;
                if (r->wndOwner) {
                    r->wndOwner->pendingWnd_ = nullptr;
                    r->wndOwner = nullptr;
                }
                batch.push_back(r);
                frames.push_back(&r->frame);
            }
            auto res = co_await framer_->WriteFrames(frames);
            // A writer waiting for its frame goes on at once: a stream that
            // writes again queues its next frame before this loop looks at
            // the queue, instead of one turn of the event loop later. What it
            // does before it waits again runs here; the batch is cleared
            // first, since a requester may end the session meanwhile.
            std::vector<WriteReq*> done;
            done.swap(batch);
            for (WriteReq* r : done)
                complete(r, res, true);
            done.clear();
            batch.swap(done);
            if (!res) {
                (void)die(res.error());
                break;
            }
        }
    } catch (const std::exception& e) {
        for (WriteReq* r : batch) {
            if (r->state == State::InFlight) complete(r, fail(ErrSessionClosed));
        }
        (void)die(Error(fmt::format("writer() panic: {}", e.what()), codeInt(ErrorCode::InternalError)));
    }
    writerRunning_ = false;
    // Nothing queued will be written any more.
    while (qHead_) {
        WriteReq* r = qHead_;
        unlink(r);
        complete(r, fail(ErrSessionClosed));
    }
}

// ---- reader ----

Task<void> Session::readerLoop(SessionPtr self) {
    try {
        for (;;) {
            auto f = co_await framer_->ReadFrame();
            if (!f) {
                (void)die(readError(f.error()));
                break;
            }
            // A window update is the usual answer to data sent: handled here,
            // without a coroutine of its own.
            if ((*f)->Type() == frame::Type::WndInc) {
                addWindow((*f)->StreamId(), static_cast<frame::WndInc*>(*f)->WindowIncrement());
            } else {
                auto r = co_await dispatch(*f);
                if (!r) {
                    (void)die(r.error());
                    break;
                }
            }
            if (dying_) break;
        }
    } catch (const std::exception& e) {
        (void)die(Error(fmt::format("reader() panic: {}", e.what()), codeInt(ErrorCode::InternalError)));
    }
    acceptEv_.notifyAll();
}

Error Session::readError(const frame::ReadError& e) {
    if (e.errorType) return Error(e.err.message(), codeInt(frame::codeFor(*e.errorType)));
    if (e.err.is(ErrEOF)) return Error(ErrPeerEOF);
    return e.err;
}

void Session::addWindow(frame::StreamId id, std::uint32_t inc) {
    auto it = streams_.find(id);
    if (it != streams_.end()) it->second->addWindow(inc);
}

Task<Result<void>> Session::dispatch(frame::Frame* f) {
    const auto id = f->StreamId();
    switch (f->Type()) {
    case frame::Type::Data: {
        auto& d = static_cast<frame::Data&>(*f);
        auto it = streams_.find(id);
        // A repeated SYN for a stream the peer already opened only adds data.
        if (d.Syn() && (it == streams_.end() || isLocal(id))) co_return co_await handleSyn(d);
        if (it != streams_.end()) {
            StreamPtr s = it->second;
            co_return co_await s->handleData(d);
        }
        if (d.Length() == 0 && d.Fin()) co_return Result<void>{};
        auto disc = co_await d.Reader().Discard();
        if (!disc) co_return disc;
        co_await rst(id, ErrorCode::StreamClosed, "failed to pack data on closed stream RST");
        co_return Result<void>{};
    }
    case frame::Type::Rst: {
        auto it = streams_.find(id);
        if (it == streams_.end()) co_return Result<void>{};
        auto code = static_cast<frame::Rst*>(f)->ErrorCode();
        StreamPtr s = it->second;
        s->closeWith(
            Error(fmt::format("Stream reset by peer with remote error code: {}", std::uint32_t(code)),
                  static_cast<int>(code)));
        co_return Result<void>{};
    }
    case frame::Type::WndInc:
        addWindow(id, static_cast<frame::WndInc*>(f)->WindowIncrement());
        co_return Result<void>{};
    case frame::Type::GoAway:
        co_return co_await handleGoAway(*static_cast<frame::GoAway*>(f));
    default:
        co_return co_await static_cast<frame::Unknown*>(f)->PayloadReader().Discard();
    }
}

Task<void> Session::rst(frame::StreamId id, ErrorCode code, const char* what) {
    frame::Rst r;
    auto ok = r.Pack(id, code);
    if (!ok) {
        (void)die(
            Error(fmt::format("{}: {}", what, ok.error().message()), codeInt(ErrorCode::InternalError)));
        co_return;
    }
    co_await writeFrameAsync(r);
}

bool Session::offer(const StreamPtr& s) {
    if (accept_.size() >= cfg_.AcceptBacklog) return false;
    accept_.push_back(s);
    acceptEv_.notifyAll();
    return true;
}

Task<Result<void>> Session::handleSyn(frame::Data& f) {
    const auto id = f.StreamId();
    if (local_.goneAway) {
        auto disc = co_await f.Reader().Discard();
        if (!disc) co_return disc;
        co_await rst(id, ErrorCode::StreamRefused, "failed to pack stream refused RST");
        co_return Result<void>{};
    }
    if (isLocal(id)) {
        co_return fail(
            Error(fmt::format("initiated stream id has wrong parity for remote endpoint: 0x{:x}", id),
                  codeInt(ErrorCode::ProtocolError)));
    }
    remote_.lastId = id;
    if (cfg_.maxPeerStreams != 0 && peerStreams_ >= cfg_.maxPeerStreams) {
        auto disc = co_await f.Reader().Discard();
        if (!disc) co_return disc;
        co_await rst(id, ErrorCode::StreamRefused, "failed to pack stream refused RST");
        co_return Result<void>{};
    }
    StreamPtr s = makeStream(id, f.Fin(), false);
    streams_[id] = s;
    peerStreams_++;
    bool taken = offer(s);
    if (!taken) {
        // The reader waits a moment for the application to catch up, then
        // refuses the stream.
        co_await sleepFor(1ms);
        if (dying_) co_return Result<void>{};
        taken = offer(s);
    }
    if (!taken) {
        // Refused: the peer hears AcceptOverflow, the stream is never offered
        // and is forgotten once frames still in flight for it are absorbed.
        s->resetDone_ = true;
        s->setWindowError(ErrStreamClosed);
        s->setRecvError(ErrStreamClosed);
        scheduleRemoval(s);
        auto disc = co_await f.Reader().Discard();
        if (!disc) co_return disc;
        co_await rst(id, ErrorCode::AcceptOverflow, "failed to pack accept overflow RST");
        co_return Result<void>{};
    }
    co_return co_await s->handleData(f);
}

Task<Result<void>> Session::handleGoAway(frame::GoAway& f) {
    remote_.goneAway = true;
    const auto last = f.LastStreamId();
    const auto code = f.ErrorCode();
    auto& dr = f.Debug();
    std::string debug(std::min<std::size_t>(dr.remaining(), maxGoAwayDebug), '\0');
    if (!debug.empty()) {
        auto r = co_await dr.ReadFull(asio::buffer(debug));
        if (!r) co_return r;
    }
    auto rest = co_await dr.Discard();
    if (!rest) co_return rest;
    remoteError_ = Error(debug, static_cast<int>(code));
    remoteDebug_ = std::move(debug);

    std::vector<StreamPtr> gone;
    for (auto& [id, s] : streams_) {
        if (isLocal(id) && id > last) gone.push_back(s);
    }
    for (auto& s : gone)
        s->closeWith(ErrRemoteGoneAway);
    co_return Result<void>{};
}

// ---- stream bookkeeping ----

void Session::removeStream(frame::StreamId id, const Stream* s) {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second.get() == s) {
        if (!isLocal(id)) peerStreams_--;
        streams_.erase(it);
    }
}

void Session::scheduleRemoval(StreamPtr s) {
    spawn(ex_, removeLater(shared_from_this(), std::move(s)), "mux removal");
}

Task<void> Session::removeLater(SessionPtr self, StreamPtr s) {
    // Frames the peer sent before it saw the reset are absorbed by the stream
    // meanwhile instead of each drawing another RST.
    auto dead = co_await withTimeout(waitDead(), 5s);
    (void)dead;
    removeStream(s->Id(), s.get());
}

} // namespace tavro::mux
