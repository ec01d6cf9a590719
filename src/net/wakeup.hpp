// A one-shot wake-up for an Asio coroutine that waits, possibly for hours,
// for tasks it started on its own loop: a tunnel's connection task waiting
// for its two copies. An Event waits on a timer, which costs a pending
// operation and a timer queue entry on top of the timer in the waiter's
// frame; this one keeps only the parked coroutine (one pointer), in place.
// Measured with the benchmark's idle row (10,000 open tunnels, Release
// build): 2.66 KiB per idle tunnel with this, 3.15 KiB with an Event in its
// place. Elsewhere tasks wait with an Event, which takes a deadline.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "net/asio.hpp"

namespace korvel::net {

class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  bool fired() const { return fired_; }

  // For a loop of the caller's own, on the loop that will notify:
  //   while (!w.fired()) co_await w.wait();
  // The check comes first, so a wait is never started once notified.
  auto wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto waiter) {
          static_assert(std::is_same_v<decltype(waiter), Parked>,
                        "this Asio hands a coroutine's wait something else than Parked");
          parked_.emplace(std::move(waiter));
        },
        asio::use_awaitable);
  }

  // Resumes the parked coroutine at once, on the caller's stack: that
  // allocates nothing, so it cannot fail, and it is safe from a destructor.
  // The waiter may end and destroy this object before notify returns.
  void notify() {
    fired_ = true;
    if (!parked_) return;
    Parked waiter = std::move(*parked_);
    parked_.reset();
    std::move(waiter)();
  }

 private:
  // What use_awaitable hands an operation that completes with no value: the
  // waiting coroutine's stack. Named so that it can be kept in place rather
  // than behind an allocation; the assertion above stops the build should
  // Asio ever hand something else.
  using Parked = asio::detail::awaitable_handler<asio::any_io_executor>;

  std::optional<Parked> parked_;
  bool fired_ = false;
};

}  // namespace korvel::net
