// A deadline attached to the operations it bounds, as the one way the relay
// puts a time limit on a wait. When it passes, the operation bound to it at
// that moment completes at once with operation_aborted, and every later one
// bound to it fails before it starts. Nothing else is touched: the socket
// stays open and its other operations (the other direction of a tunnel, say)
// go on.
//
//   Deadline deadline(ex, Clock::now() + 30s);
//   co_await socket.async_wait(tcp::socket::wait_read, deadline.bind(nothrow));
//
// Operations bound to it run one after another, never two at once, and it
// must outlive each of them: declare it in the scope around them.
#pragma once

#include <memory>

#include "net/asio.hpp"

namespace korvel::net {

class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, Clock::time_point at) : state_(std::make_shared<State>(ex, at)) {
    state_->timer.async_wait([state = state_](std::error_code ec) {
      if (ec || !state->armed) return;
      state->expired = true;
      // Only the operation bound right now; one bound later sees expired().
      state->signal.emit(asio::cancellation_type::all);
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // Disarms. No operation may still be bound to it.
  ~Deadline() {
    state_->armed = false;
    state_->timer.cancel();
  }

  bool expired() const { return state_->expired; }
  // Where an operation is bound; check expired() before starting one.
  asio::cancellation_slot slot() { return state_->signal.slot(); }
  template <class Token>
  auto bind(Token&& token) {
    return asio::bind_cancellation_slot(slot(), std::forward<Token>(token));
  }

 private:
  // Shared with the timer's handler, which may run after this object is
  // gone (the timer fired just as the work finished).
  struct State {
    State(const asio::any_io_executor& ex, Clock::time_point at) : timer(ex, at) {}
    asio::steady_timer timer;
    asio::cancellation_signal signal;
    bool expired = false;
    bool armed = true;
  };
  std::shared_ptr<State> state_;
};

}  // namespace korvel::net
