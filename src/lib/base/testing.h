// Test helper: runs a coroutine to completion on an io_context and returns its
// value. Tasks it started on the same context may still be pending afterwards;
// they run during the next call.
#pragma once

#include "lib/base/asio.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>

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

} // namespace tavro
