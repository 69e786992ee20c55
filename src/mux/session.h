// A multiplexed session: many independent, flow-controlled byte streams over
// one connection. One reader task dispatches incoming frames, one writer task
// serialises outgoing frames; the session dies as a whole, exactly once, when
// the connection fails, the peer breaks the protocol, or it is closed.
//
// Everything runs on one executor (one thread): what the wire protocol's
// design guards with locks and atomics is kept consistent here by never
// leaving state half-changed across a co_await.
#pragma once

#include "lib/base/conn.h"
#include "lib/base/sync.h"
#include "mux/errors.h"
#include "mux/frame/framer.h"
#include "mux/recv_buffer.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavro::mux {

class Session;
class Stream;
using SessionPtr = std::shared_ptr<Session>;
using StreamPtr = std::shared_ptr<Stream>;

// Session settings; a zero field takes its default.
struct Config {
    // Initial send window and receive buffer limit of every stream.
    std::uint32_t MaxWindowSize = 0; // default 262,144
    // How far a stream's receive buffer limit may grow past MaxWindowSize.
    // A stream whose application reads everything it is sent (each read
    // leaves nothing buffered) is held back by the window alone: once a
    // whole window's worth has been read, the limit doubles and the growth
    // goes to the peer with that read's window update, so the peer's window
    // grows with it. A reader that leaves bytes waiting does not grow the
    // window. A stream may then buffer up to this much. Any peer takes the
    // larger increments (windows are not capped), but it is a change of what
    // goes on the wire, so 0 (or anything up to MaxWindowSize) keeps every
    // window at MaxWindowSize, each read returning exactly its own bytes.
    std::uint32_t maxReceiveWindow = 0;
    // Streams opened by the peer and not yet accepted.
    std::uint32_t AcceptBacklog = 0; // default 128
    // How frames are read and written; default frame::NewFramer.
    std::function<std::unique_ptr<frame::Framer>(Conn& reader, Conn& writer)> NewFramer;
    // Builds stream objects: (session, id, window size, fin, opened locally).
    std::function<StreamPtr(SessionPtr, frame::StreamId, std::uint32_t, bool, bool)> newStream;
    // Capacity of the outgoing frame queue.
    int writeFrameQueueDepth = 0; // default 64
    // Streams opened by the peer that may be open at once; beyond it a new
    // one is refused (RST code 5). Each open stream may hold a window of
    // buffered data, so a server facing strangers needs a bound. 0: none.
    std::uint32_t maxPeerStreams = 0;
};

inline constexpr std::uint32_t defaultMaxWindowSize = 262144;
// maxReceiveWindow is kept below this, so that increments stay valid.
inline constexpr std::uint32_t maxReceiveWindowLimit = 1u << 30;
inline constexpr std::uint32_t defaultAcceptBacklog = 128;
inline constexpr int defaultWriteFrameQueueDepth = 64;

struct WaitResult {
    Error dieErr;                     // what the session died of
    std::optional<Error> remoteError; // the peer's GOAWAY: its code, with the debug text as message
    std::string remoteDebug;          // the GOAWAY's raw debug bytes
};

// A session in the client role (opens odd stream ids from 3) or the server
// role (even ids from 2); both start their tasks on ex at once.
SessionPtr Client(Executor ex, ConnPtr transport, const Config& config = {});
SessionPtr Server(Executor ex, ConnPtr transport, const Config& config = {});

namespace detail {
struct WriteReq;
}

class Session : public std::enable_shared_from_this<Session> {
    struct Private {};

public:
    Session(Private, Executor ex, ConnPtr transport, const Config& config, bool client);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A new stream; nothing is sent until its first write.
    Result<StreamPtr> OpenStream();
    Result<ConnPtr> Open();
    // The next stream the peer opened; dieErr once the session is dead.
    Task<Result<StreamPtr>> AcceptStream();
    Task<Result<ConnPtr>> Accept();
    // Ends the session: GOAWAY with code 0 (given up to 250 ms), then the
    // connection is closed and every stream fails with "session closed". Never
    // waits; a second call returns ErrSessionClosed.
    Result<void> Close();
    // Tells the peer that this side accepts no more streams.
    Task<Result<void>> GoAway(ErrorCode code, std::string debug, Deadline deadline);
    // Waits until the session is dead.
    Task<WaitResult> Wait();

    tavro::Addr LocalAddr() const;
    tavro::Addr RemoteAddr() const;
    tavro::Addr Addr() const { return LocalAddr(); }

    const Executor& executor() const { return ex_; }
    // True once the session started dying.
    bool dying() const { return dying_; }
    // Changes Config::maxPeerStreams; streams already open stay.
    void SetMaxPeerStreams(std::uint32_t n) { cfg_.maxPeerStreams = n; }
    // Streams opened by the peer that are still registered.
    std::size_t peerStreams() const { return peerStreams_; }

private:
    friend class Stream;
    friend SessionPtr newSession(Executor ex, ConnPtr transport, const Config& config, bool client);
    using WriteReq = detail::WriteReq;

    void start();
    bool isLocal(frame::StreamId id) const { return ((id & 1) == 1) == client_; }

    // Death: exactly once; later calls return ErrSessionClosed.
    Result<void> die(Error err);
    Task<void> teardown(SessionPtr self, WriteReq* goAway);
    Task<void> waitDead();

    // The reader task and frame dispatch.
    Task<void> readerLoop(SessionPtr self);
    // The session's error for a failed frame read.
    static Error readError(const frame::ReadError& e);
    Task<Result<void>> dispatch(frame::Frame* f);
    void addWindow(frame::StreamId id, std::uint32_t inc);
    Task<Result<void>> handleSyn(frame::Data& f);
    Task<Result<void>> handleGoAway(frame::GoAway& f);
    bool offer(const StreamPtr& s);

    // The writer task and the outgoing queue.
    Task<void> writerLoop(SessionPtr self);
    WriteReq* allocReq();
    void freeReq(WriteReq* r);
    void enqueue(WriteReq* r);
    void unlink(WriteReq* r);
    void passRoom();
    // Armed while a requester waits for room; if it then leaves without
    // queueing, the wake it may have taken goes to the next waiter.
    struct PassRoomOnExit {
        Session* s;
        bool armed = false;
        ~PassRoomOnExit() {
            if (armed) s->passRoom();
        }
    };
    // Hands a request its result. `now` runs a waiting requester at once
    // (the writer task after a write) instead of on a later turn of the loop.
    void complete(WriteReq* r, const Result<void>& res, bool now = false);
    void dropQueued();
    // Writes f and waits for the result, the deadline or death. owner, when
    // given, is asked at the moment of queueing whether the frame may still go.
    // *unsent tells whether the frame will never be written.
    Task<Result<void>> writeFrame(const frame::Frame& f, Deadline deadline, Stream* owner, bool* unsent);
    // Queues f once there is room, without waiting for the write (frames the
    // reader task sends: the wait pushes back on the peer).
    Task<void> writeFrameAsync(const frame::Frame& f);
    // Queues f at once, beyond the queue's capacity. Only for frames bounded
    // per stream (a FIN at close, a reset, a window update).
    void queueNow(const frame::Frame& f, std::string owned = {});
    // Returns n read bytes to the peer's window; merges with a window update of
    // the same stream that is still waiting in the queue.
    void queueWndInc(Stream* s, std::uint32_t n);
    Task<void> rst(frame::StreamId id, ErrorCode code, const char* what);

    void removeStream(frame::StreamId id, const Stream* s);
    void scheduleRemoval(StreamPtr s);
    Task<void> removeLater(SessionPtr self, StreamPtr s);
    StreamPtr makeStream(frame::StreamId id, bool fin, bool init);

    Executor ex_;
    ConnPtr transport_;
    Config cfg_;
    bool client_;
    std::unique_ptr<frame::Framer> framer_;

    struct HalfState {
        bool goneAway = false;
        frame::StreamId lastId = 0;
    };
    HalfState local_, remote_;
    std::unordered_map<frame::StreamId, StreamPtr> streams_;
    std::size_t peerStreams_ = 0; // entries of streams_ the peer opened

    std::deque<StreamPtr> accept_;
    Event acceptEv_;

    WriteReq* qHead_ = nullptr;
    WriteReq* qTail_ = nullptr;
    int qLen_ = 0;
    Event writerEv_; // the writer waits for frames
    Event roomEv_;   // requesters wait for room in the queue
    bool writerRunning_ = false;
    WriteReq* freeReqs_ = nullptr;
    int nFreeReqs_ = 0;

    bool dying_ = false;
    bool dead_ = false;
    Error dieErr_;
    Event deadEv_;
    std::optional<Error> remoteError_;
    std::string remoteDebug_;

    ChunkPool pool_;
};

} // namespace tavro::mux
