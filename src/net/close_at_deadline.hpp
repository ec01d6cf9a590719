// A deadline for everything done on one socket: when it passes, the socket is
// closed, so a pending operation completes at once with an error and any
// later one fails. It costs one timer wait, where racing each operation
// against a timer costs a group of extra coroutines per connection.
#pragma once

#include <memory>

#include "net/asio.hpp"

namespace korvel::net {

class CloseAtDeadline {
 public:
  CloseAtDeadline(tcp::socket& socket, Clock::time_point deadline);
  CloseAtDeadline(const CloseAtDeadline&) = delete;
  CloseAtDeadline& operator=(const CloseAtDeadline&) = delete;
  // Disarms: a socket still open stays open.
  ~CloseAtDeadline();
  bool expired() const { return state_->expired; }

 private:
  // Shared with the timer's handler, which may run after this object is
  // gone (the timer fired just as the work finished).
  struct State {
    tcp::socket* socket;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

}  // namespace korvel::net
