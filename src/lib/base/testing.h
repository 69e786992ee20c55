// Test helpers: running a coroutine to completion, assertions inside
// coroutines, and a loopback connection.
#pragma once

#include "lib/base/asio.h"
#include "lib/base/tcp_conn.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

// ASSERT_* returns from the function, which a coroutine cannot do: these
// record the failure and end the coroutine instead. The file using them
// includes GoogleTest.
#define CO_ASSERT_MSG(cond, msg)                                                                             \
    if (!(cond)) {                                                                                           \
        ADD_FAILURE() << "assertion: " << #cond << " " << msg;                                               \
        co_return;                                                                                           \
    }
#define CO_ASSERT(cond) CO_ASSERT_MSG(cond, "")

namespace tavro {

// The emulator the tests run under (CTest sets TAVRO_TEST_EMULATOR for a cross
// build's tests, "qemu-arm"), or nullptr on the real processor. Emulated code
// runs a few times slower and TLS handshakes up to a hundred times slower, and
// a loaded machine stretches that further, so a test whose verdict rests on a
// time limit of a few hundred milliseconds skips there and says why.
inline const char* testEmulator() {
    const char* e = std::getenv("TAVRO_TEST_EMULATOR");
    return e && *e ? e : nullptr;
}

// Runs a coroutine to completion on an io_context and returns its value.
// Tasks it started on the same context may still be pending afterwards; they
// run during the next call.
template <class T> T runAwait(asio::io_context& io, Task<T> task) {
    std::optional<T> value;
    std::exception_ptr err;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        err = e;
        if (!e) value.emplace(std::move(v));
        done = true;
    });
    io.restart();
    while (!done) {
        if (io.run_one() == 0) throw std::runtime_error("runAwait: the loop ran out of work first");
    }
    if (err) std::rethrow_exception(err);
    return std::move(*value);
}

inline void runAwait(asio::io_context& io, Task<void> task) {
    std::exception_ptr err;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        err = e;
        done = true;
    });
    io.restart();
    while (!done) {
        if (io.run_one() == 0) throw std::runtime_error("runAwait: the loop ran out of work first");
    }
    if (err) std::rethrow_exception(err);
}

// Both ends of one loopback TCP connection: the dialled end first.
inline Task<std::pair<ConnPtr, ConnPtr>> tcpPair() {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = acc.local_endpoint().port();
    auto dial = dialTcp("127.0.0.1:" + std::to_string(port));
    auto accept = acc.async_accept(nothrow);
    auto both = std::move(dial) && std::move(accept);
    auto [r, accepted] = co_await std::move(both);
    auto [ec, sock] = std::move(accepted);
    if (ec || !r) throw std::runtime_error("loopback connection failed");
    co_return std::pair<ConnPtr, ConnPtr>{*r, std::make_shared<TcpConn>(std::move(sock))};
}

} // namespace tavro
