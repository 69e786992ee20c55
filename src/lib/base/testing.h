// Test helper: runs a coroutine to completion on an io_context and returns its
// value. Tasks it started on the same context may still be pending afterwards;
// they run during the next call.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>

#include "lib/base/asio.h"

namespace tavro {

template <class T>
T runAwait(asio::io_context& io, Task<T> task) {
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

}  // namespace tavro
