// Runs blocking work (file writes, fsync, rename) on a worker thread so the
// loop keeps serving while it waits; the caller resumes on its own executor.
#pragma once

#include "lib/base/asio.h"

#include <optional>
#include <type_traits>
#include <utility>

namespace tavro::update {

template <class Fn> Task<std::invoke_result_t<Fn&>> offload(asio::thread_pool* pool, Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    auto init = [pool](auto handler, Fn f) {
        // Keeps the caller's loop running while only the worker has work.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(*pool, [h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
            std::optional<R> r(f());
            auto ex = work.get_executor();
            asio::post(ex, [h = std::move(h), r = std::move(*r)]() mutable { std::move(h)(std::move(r)); });
            work.reset();
        });
    };
    auto r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(init, asio::use_awaitable,
                                                                                   std::move(fn));
    co_return r;
}

} // namespace tavro::update
