#include "lib/inspect/conn.h"

namespace tavro::inspect {

inspectConn::inspectConn(ConnPtr conn, PipePtr readPipe, PipePtr writePipe)
    : ForwardingConn(std::move(conn)), readPipe_(std::move(readPipe)), writePipe_(std::move(writePipe)) {}

// A connection dropped without Close still ends both streams, so the parsers
// finish instead of waiting for ever. Posted, because a destructor may run
// while the loop itself is being torn down, when queues must not be touched.
inspectConn::~inspectConn() {
    asio::post(readPipe_->executor(), [r = readPipe_, w = writePipe_] {
        r->CloseWrite();
        w->CloseWrite();
    });
}

Task<Result<std::size_t>> inspectConn::Read(asio::mutable_buffer buf) {
    auto n = co_await lower_->Read(buf);
    if (!n) {
        readPipe_->CloseWrite();
        co_return n;
    }
    // The bytes belong to the caller whatever the pipe says: a capture that
    // has gone away never costs the connection its data.
    asio::const_buffer got(buf.data(), *n);
    std::span<const asio::const_buffer> one(&got, 1);
    if (!readPipe_->tryWrite(one)) {
        auto w = co_await readPipe_->Write(one);
        (void)w;
    }
    co_return n;
}

Task<Result<std::size_t>> inspectConn::Write(asio::const_buffer buf) {
    auto n = co_await lower_->Write(buf);
    if (!n) {
        writePipe_->CloseWrite();
        co_return n;
    }
    asio::const_buffer sent(buf.data(), *n);
    std::span<const asio::const_buffer> one(&sent, 1);
    if (!writePipe_->tryWrite(one)) {
        auto w = co_await writePipe_->Write(one);
        (void)w;
    }
    co_return n;
}

Task<Result<std::size_t>> inspectConn::Writev(std::span<const asio::const_buffer> bufs) {
    auto n = co_await lower_->Writev(bufs);
    if (!n) {
        writePipe_->CloseWrite();
        co_return n;
    }
    if (!writePipe_->tryWrite(bufs)) {
        auto w = co_await writePipe_->Write(bufs);
        (void)w;
    }
    co_return n;
}

Task<Result<void>> inspectConn::CloseWrite() {
    auto r = co_await lower_->CloseWrite();
    writePipe_->CloseWrite();
    co_return r;
}

Result<void> inspectConn::Close() {
    auto r = lower_->Close();
    readPipe_->CloseWrite();
    writePipe_->CloseWrite();
    return r;
}

Observed Conn(const Executor& ex, ConnPtr conn, std::shared_ptr<Signal> writtenWake,
              std::shared_ptr<Signal> readWake) {
    auto written = std::make_shared<Pipe>(ex, std::move(writtenWake));
    auto read = std::make_shared<Pipe>(ex, std::move(readWake));
    auto c = std::make_shared<inspectConn>(std::move(conn), read, written);
    return Observed{std::move(c), std::move(written), std::move(read)};
}

} // namespace tavro::inspect
