// A deadline for everything done on one socket: when it passes, the socket is
// closed, so a pending operation completes at once with an error and any
// later one fails. It costs one timer wait, where racing each operation
// against a timer costs a group of extra coroutines per connection.
//
// It can also watch a second socket, the client's, and close the first as
// soon as the client has closed or reset its connection: a relay waiting on
// a silent gateway then lets go of both connections instead of holding them
// for as long as the gateway does.
#pragma once

#include <memory>

#include "net/asio.hpp"

namespace korvel::net {

// How often a watched client is looked at. Asio's reactor cannot wait for a
// peer's hang-up alone, and waiting for readability would also fire for data
// that must stay unread (the start of a tunnel, a pipelined request).
inline constexpr auto kHangUpCheck = std::chrono::milliseconds(250);

class CloseAtDeadline {
 public:
  CloseAtDeadline(tcp::socket& socket, Clock::time_point deadline);
  // Also closes socket once the peer of watched has gone; watched itself is
  // never read from. Clock::time_point::max() for no deadline.
  CloseAtDeadline(tcp::socket& socket, Clock::time_point deadline, tcp::socket& watched);
  CloseAtDeadline(const CloseAtDeadline&) = delete;
  CloseAtDeadline& operator=(const CloseAtDeadline&) = delete;
  // Disarms: a socket still open stays open.
  ~CloseAtDeadline();
  bool expired() const { return state_->expired; }
  // The watched socket's peer closed or reset its connection.
  bool peerGone() const { return state_->peerGone; }

 private:
  // Shared with the timer's handler, which may run after this object is
  // gone (the timer fired just as the work finished).
  struct State {
    State(tcp::socket& s, Clock::time_point d, int w)
        : socket(&s), deadline(d), watchedFd(w), timer(s.get_executor()) {}
    tcp::socket* socket;
    Clock::time_point deadline;
    int watchedFd;
    asio::steady_timer timer;
    bool expired = false;
    bool peerGone = false;
  };
  static void arm(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace korvel::net
