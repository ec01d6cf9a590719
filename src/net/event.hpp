// A one-shot event between tasks on one event loop: one calls notify(), the
// others wait. The one way a task here waits for other tasks: a tunnel's
// connection task for its two copies, a forwarded request for its reply's
// copy, a dial for its lookup and its race of connects.
//
// It is a timer that never expires, cancelled by notify(). A wait of our own
// that keeps only the parked coroutine (one pointer, no timer) saved about
// 0.1 KiB per idle tunnel, measured with the benchmark's idle row; not
// enough to keep a second way of waiting.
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
