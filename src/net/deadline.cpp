#include "net/deadline.hpp"

namespace korvel::net {

Deadline::Deadline(const asio::any_io_executor& ex, Clock::time_point at)
    : state_(std::make_shared<State>(ex, at)) {
  state_->timer.async_wait([state = state_](std::error_code ec) {
    if (ec || !state->armed) return;
    state->expired = true;
    // Only the operation bound right now; one bound later sees expired().
    state->signal.emit(asio::cancellation_type::all);
  });
}

Deadline::~Deadline() {
  state_->armed = false;
  state_->timer.cancel();
}

}  // namespace korvel::net
