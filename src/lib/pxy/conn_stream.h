// An Asio stream over a Conn, so that Asio's TLS stream and Beast's HTTP
// parsers can run over any of our connections (a TCP socket, a proxied
// connection, a multiplexed stream).
#pragma once

#include "lib/base/async.h"
#include "lib/base/conn.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tavro::pxy {

// The last failure of the Conn underneath, kept so that the layers above can
// report it instead of the error code it was translated into.
struct ConnStreamErrors {
    std::optional<Error> read, write;
};

// Translates a Conn error into an Asio code for the layers above.
error_code toAsio(const Error& e);

Task<std::pair<error_code, std::size_t>> connReadSome(ConnPtr c, asio::mutable_buffer b,
                                                      std::shared_ptr<ConnStreamErrors> errs);
Task<std::pair<error_code, std::size_t>> connWriteAll(ConnPtr c, std::vector<asio::const_buffer> bufs,
                                                      std::shared_ptr<ConnStreamErrors> errs);

class ConnStream {
public:
    using executor_type = Executor;
    using lowest_layer_type = ConnStream;

    ConnStream(Executor ex, ConnPtr conn)
        : ex_(std::move(ex)), conn_(std::move(conn)), errs_(std::make_shared<ConnStreamErrors>()) {}

    executor_type get_executor() const noexcept { return ex_; }
    lowest_layer_type& lowest_layer() { return *this; }
    const lowest_layer_type& lowest_layer() const { return *this; }
    const ConnPtr& conn() const { return conn_; }
    const std::shared_ptr<ConnStreamErrors>& errors() const { return errs_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& bufs, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::mutable_buffer b = *it;
            if (b.size() > 0) {
                first = b;
                break;
            }
        }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, Executor ex, ConnPtr c, asio::mutable_buffer b,
               std::shared_ptr<ConnStreamErrors> errs) {
                auto task = connReadSome(std::move(c), b, std::move(errs));
                finish(std::move(ex), std::move(task), std::move(handler));
            },
            token, ex_, conn_, first, errs_);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& bufs, Token&& token) {
        std::vector<asio::const_buffer> list;
        for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::const_buffer b = *it;
            if (b.size() > 0) list.push_back(b);
        }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, Executor ex, ConnPtr c, std::vector<asio::const_buffer> l,
               std::shared_ptr<ConnStreamErrors> errs) {
                auto task = connWriteAll(std::move(c), std::move(l), std::move(errs));
                finish(std::move(ex), std::move(task), std::move(handler));
            },
            token, ex_, conn_, std::move(list), errs_);
    }

private:
    // Runs the Conn operation as a task of its own; cancelling the caller's
    // operation (a time limit, a closed TLS stream) cancels the task.
    template <class Handler>
    static void finish(Executor ex, Task<std::pair<error_code, std::size_t>> task, Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::co_spawn(ex, std::move(task),
                       asio::bind_cancellation_slot(
                           slot, [h = std::move(handler)](std::exception_ptr e,
                                                          std::pair<error_code, std::size_t> r) mutable {
                               if (e) DieOnException{"conn stream"}(e);
                               std::move(h)(r.first, r.second);
                           }));
    }

    Executor ex_;
    ConnPtr conn_;
    std::shared_ptr<ConnStreamErrors> errs_;
};

} // namespace tavro::pxy
