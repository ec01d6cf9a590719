// A one-shot event between tasks on one event loop: one calls notify(), the
// others wait, with or without a deadline. How a coroutine waits for other
// tasks: a dial for its lookup and its race of connects, a forwarded request
// for its reply's copy. (A tunnel's connection task waits for its two lean
// copies with a Wakeup instead, which keeps no timer: measured with the
// benchmark's idle row, an idle tunnel held 2.66 KiB with it and 3.15 KiB
// with an Event.)
//
// It is a timer that never expires, cancelled by notify().
#pragma once

#include "net/asio.hpp"
#include "net/deadline.hpp"

namespace korvel::net {

class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Safe from a destructor: it only cancels the timer, and a waiter resumes
  // later, from the loop, never inside notify.
  void notify() {
    fired_ = true;
    timer_.cancel();
  }
  bool fired() const { return fired_; }

  // For a wait with no end of its own (the tasks notified have theirs):
  //   while (!e.fired()) co_await e.wait();
  // The check comes first, so a wait is never started once notified. Kept
  // free of a coroutine frame of its own, since an idle tunnel keeps it.
  auto wait() { return timer_.async_wait(nothrow); }

  // True once notified; false when the deadline passed first.
  awaitable<bool> wait(Deadline& deadline) {
    while (!fired_ && !deadline.expired()) co_await timer_.async_wait(deadline.bind(nothrow));
    co_return fired_;
  }

 private:
  asio::steady_timer timer_;
  bool fired_ = false;
};

}  // namespace korvel::net
