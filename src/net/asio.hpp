// The Asio pieces every network file uses, in one place: coroutines that get
// errors as values (never exceptions) and a deadline race.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>

namespace korvel::net {

using asio::awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Completion token for co_await that yields std::tuple<error_code, ...>.
inline constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Runs op until it finishes or deadline passes, whichever comes first. On
// expiry op is cancelled (its pending operation completes with
// operation_aborted) and the result is empty. op must not throw.
template <class T>
awaitable<std::optional<T>> withDeadline(awaitable<T> op, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto winner = co_await (std::move(op) || timer.async_wait(nothrow));
  if (winner.index() == 0) co_return std::get<0>(std::move(winner));
  co_return std::nullopt;
}

// A one-shot event on one event loop: wait() returns once notify() was called
// or the expiry passed, and tells which.
class Event {
 public:
  Event(const asio::any_io_executor& ex, Clock::time_point expiry) : timer_(ex, expiry) {}
  void notify() {
    fired_ = true;
    timer_.cancel();
  }
  bool fired() const { return fired_; }
  // True when notified, false when the expiry passed first or the wait was cancelled.
  awaitable<bool> wait() {
    if (!fired_) co_await timer_.async_wait(nothrow);
    co_return fired_;
  }
  void expireAt(Clock::time_point t) { timer_.expires_at(t); }

 private:
  asio::steady_timer timer_;
  bool fired_ = false;
};

}  // namespace korvel::net
