/*
 * One timer wait, rearmed by its own handler, closes the socket once the deadline passes or the
 * watched peer hangs up; the handler shares ownership of the state, and destruction disarms it.
 */
#include "net/close_at_deadline.hpp"

#include <poll.h>

#include <algorithm>

namespace korvel::net {

namespace {

// The peer has sent its FIN or a reset. Data still waiting to be read does
// not hide either.
bool hungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

CloseAtDeadline::CloseAtDeadline(tcp::socket& socket, Clock::time_point deadline)
    : state_(std::make_shared<State>(socket, deadline, -1)) {
  arm(state_);
}

CloseAtDeadline::CloseAtDeadline(tcp::socket& socket, Clock::time_point deadline, tcp::socket& watched)
    : state_(std::make_shared<State>(socket, deadline, watched.native_handle())) {
  arm(state_);
}

CloseAtDeadline::~CloseAtDeadline() {
  // Cancelling cannot recall a handler already queued with success; the null pointer makes that
  // one return without touching the socket.
  state_->socket = nullptr;
  state_->timer.cancel();
}

void CloseAtDeadline::arm(const std::shared_ptr<State>& state) {
  Clock::time_point at = state->deadline;
  // With a watched socket, 10 s left gives a 250 ms wait, 100 ms left gives 100 ms.
  if (state->watchedFd >= 0) at = std::min(at, Clock::now() + kHangUpCheck);
  state->timer.expires_at(at);
  state->timer.async_wait([state](std::error_code ec) {
    if (ec || !state->socket) return;
    // Tested first, so if both conditions hold only expired is set.
    if (Clock::now() >= state->deadline) {
      state->expired = true;
    } else if (state->watchedFd >= 0 && hungUp(state->watchedFd)) {
      state->peerGone = true;
    } else {
      arm(state);
      return;
    }
    std::error_code ignored;
    state->socket->close(ignored);
  });
}

}  // namespace korvel::net
