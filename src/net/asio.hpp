// The Asio pieces every network file uses, in one place: coroutines that get
// errors as values (never exceptions).
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>

namespace korvel::net {

using asio::awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Completion token for co_await that yields std::tuple<error_code, ...>.
inline constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace korvel::net
