// A one-shot event between two tasks on one event loop: one calls notify(),
// the other waits, for as long as the deadline bound to its wait allows.
// (A lean task that hands its end to a coroutine uses Wakeup, which needs
// no deadline and resumes the waiter at once.)
#pragma once

#include "net/asio.hpp"
#include "net/deadline.hpp"

namespace korvel::net {

class Event {
 public:
  // A bare timer that never expires, cancelled by notify().
  explicit Event(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  void notify() {
    fired_ = true;
    timer_.cancel();
  }
  bool fired() const { return fired_; }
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
