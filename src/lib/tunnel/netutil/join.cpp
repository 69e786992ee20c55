#include "lib/tunnel/netutil/join.h"

#include "lib/base/tcp_conn.h"
#include "lib/tunnel/netutil/conn.h"

#include <memory>
#include <optional>

namespace tavro::netutil {

namespace {

// A copy starts with a small buffer, so that the many idle keep-alive
// connections of a busy tunnel cost little (each holds two while it waits,
// and a typical request or small answer fits in one), and doubles it
// whenever a read fills it, so that a bulk transfer moves in large pieces.
constexpr std::size_t minCopyBuffer = 2 * 1024;
constexpr std::size_t maxCopyBuffer = 64 * 1024;

// The TCP connection under dst, if dst is one or a logged connection over one.
TcpConn* tcpOf(tavro::Conn* dst) {
    if (auto* l = dynamic_cast<logged*>(dst)) return dynamic_cast<TcpConn*>(l->Unwrap().get());
    return dynamic_cast<TcpConn*>(dst);
}

Task<std::int64_t> copyHalf(tavro::ConnPtr src, tavro::ConnPtr dst, log::Logger log) {
    std::size_t size = minCopyBuffer;
    auto buf = std::make_unique_for_overwrite<char[]>(size);
    std::int64_t n = 0;
    std::optional<Error> err;
    for (;;) {
        auto r = co_await src->Read(asio::buffer(buf.get(), size));
        if (!r) {
            if (!r.error().is(ErrEOF)) err = r.error();
            break;
        }
        auto w = co_await dst->Write(asio::buffer(buf.get(), *r));
        if (!w) {
            err = w.error();
            break;
        }
        n += static_cast<std::int64_t>(*w);
        if (*r == size && size < maxCopyBuffer) {
            size *= 2;
            buf = std::make_unique_for_overwrite<char[]>(size);
        }
    }
    log.Debug("half join complete", "from", src->RemoteAddr(), "to", dst->RemoteAddr(), "nbytes", n, "err",
              err);
    if (TcpConn* tcp = tcpOf(dst.get())) {
        auto closed = co_await tcp->CloseWrite();
        (void)closed;
    } else {
        (void)dst->Close();
    }
    co_return n;
}

} // namespace

Task<JoinCounts> Join(tavro::ConnPtr a, tavro::ConnPtr b, log::Ctx ctx) {
    std::string id = log::RandId(6);
    log::Logger log = Root().New("obj", "join", "id", id).New(ctx);
    log.Info("join connections", "l", a->RemoteAddr(), "r", b->RemoteAddr());
    auto intoA = copyHalf(b, a, log);
    auto intoB = copyHalf(a, b, log);
    auto [na, nb] = co_await (std::move(intoA) && std::move(intoB));
    co_return JoinCounts{na, nb};
}

Task<JoinCounts> Join(tavro::ConnPtr a, tavro::ConnPtr b) {
    log::Ctx ctx;
    auto r = co_await Join(std::move(a), std::move(b), std::move(ctx));
    co_return r;
}

} // namespace tavro::netutil
