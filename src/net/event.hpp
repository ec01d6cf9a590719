// A one-shot event between tasks on one event loop: one calls notify(), the
// others wait, with or without a deadline. The way a connection's coroutines
// wait for one another: a tunnel for its two directions, a direction's
// caller for its result, a forwarded request for its reply's copy, a dial
// for its lookup and its race of connects, serve for the other loops'
// accepting. Two waits that are schedules as much as wake-ups stay timers:
// a side loop's rest between busy spells (serve.cpp) and a ready pool's
// next refill (ready_pool.cpp), each woken early by cancelling it.
//
// A waiter parks its coroutine in place (one handler, no timer): measured
// with the benchmark's idle row (10,000 open tunnels, Release build), an
// idle tunnel held 2.66 KiB with this and 3.15 KiB when an event was a timer
// that never expired. A wait with a deadline is bound to the deadline's
// cancellation, and is woken by whichever comes first.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "net/asio.hpp"
#include "net/deadline.hpp"

namespace korvel::net {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool fired() const { return fired_; }

  // For a wait with no end of its own (the tasks notified have theirs):
  //   while (!e.fired()) co_await e.wait();
  // The check comes first, so a wait is never started once notified. One
  // waiter at a time.
  auto wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto waiter) {
          static_assert(std::is_same_v<decltype(waiter), Parked>,
                        "this Asio hands a coroutine's wait something else than Parked");
          parked_.emplace(std::move(waiter));
        },
        asio::use_awaitable);
  }

  // True once notified; false when the deadline passed first.
  awaitable<bool> wait(Deadline& deadline) {
    if (fired_ || deadline.expired()) co_return fired_;
    asio::cancellation_slot slot = deadline.slot();
    slot.assign([this](asio::cancellation_type) { wake(); });
    co_await wait();
    slot.clear();
    co_return fired_;
  }

  // For an event notified again and again (what a stream's tunnel waits
  // for): forgets the notifications so far. The waiter then looks at what
  // changed, and waits only when nothing has:
  //   e.rearm(); if (nothing to do) while (!e.fired()) co_await e.wait();
  void rearm() { fired_ = false; }

  // The waiter resumes later, from the loop, never inside notify, so the
  // notifier may go on using what it shares with the waiter. Safe from a
  // destructor.
  void notify() {
    fired_ = true;
    wake();
  }

 private:
  // What use_awaitable hands an operation that completes with no value: the
  // waiting coroutine's stack. Named so that it can be kept in place rather
  // than behind an allocation; the assertion above stops the build should
  // Asio ever hand something else.
  using Parked = asio::detail::awaitable_handler<asio::any_io_executor>;

  void wake() {
    if (!parked_) return;
    Parked waiter = std::move(*parked_);
    parked_.reset();
    asio::post(std::move(waiter));
  }

  std::optional<Parked> parked_;
  bool fired_ = false;
};

}  // namespace korvel::net
