// The Boost.Asio vocabulary every part of the agent uses: coroutine tasks, the
// non-throwing completion token, and the loop's executor type.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>

namespace tavro {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

template <class T = void> using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// Completion token for every asynchronous call of ours: results arrive as a
// tuple (error_code first) instead of as an exception.
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

} // namespace tavro
