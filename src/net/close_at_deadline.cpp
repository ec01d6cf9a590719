#include "net/close_at_deadline.hpp"

namespace korvel::net {

CloseAtDeadline::CloseAtDeadline(tcp::socket& socket, Clock::time_point deadline)
    : state_(std::make_shared<State>(State{&socket})), timer_(socket.get_executor(), deadline) {
  timer_.async_wait([state = state_](std::error_code ec) {
    if (ec || !state->socket) return;
    state->expired = true;
    std::error_code ignored;
    state->socket->close(ignored);
  });
}

CloseAtDeadline::~CloseAtDeadline() {
  state_->socket = nullptr;
  timer_.cancel();
}

}  // namespace korvel::net
