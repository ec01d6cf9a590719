// The Asio pieces every network file uses, in one place: coroutines that get
// errors as values (never exceptions).
#pragma once

// A standard header first: Asio works out from the standard library's own
// configuration whether it may use aligned_alloc for its handler memory, and
// it must decide the same way in every file. Otherwise one file's inline
// allocator frees with operator delete what another's took from aligned_alloc.
// clang-format off
#include <cstddef>
#include <asio.hpp>
// clang-format on
#include <asio/experimental/as_tuple.hpp>
#include <chrono>

namespace korvel::net {

using asio::awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Completion token for co_await that yields std::tuple<error_code, ...>.
inline constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace korvel::net
