// A one-shot hand-off from a lean task to the coroutine that waits for it,
// both on one event loop: notify() resumes the waiter right there, inside the
// call, instead of queueing its resumption behind everything else the loop
// has ready. A busy loop then ends a connection (closes its sockets) as soon
// as its copy has ended, not one pass of the queue later; and the wait keeps
// a small record instead of a timer and its pending operation, which counts
// for a wait that every open tunnel keeps.
//
// The waiter runs before notify() returns, so the caller must touch nothing
// the waiter may destroy after the call: notify() is the last thing it does.
#pragma once

#include <memory>
#include <new>
#include <utility>

#include "net/asio.hpp"

namespace korvel::net {

class Handoff {
 public:
  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  bool fired() const { return fired_; }

  void notify() {
    fired_ = true;
    if (auto waiter = std::move(waiter_)) waiter->resume();
  }

  // Only while not fired(), and by one coroutine at a time:
  //   if (!h.fired()) co_await h.wait();
  // Not a coroutine itself, so the wait takes no frame of its own.
  awaitable<void> wait() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          // Should the record not fit in memory, the waiter goes on at once
          // rather than never.
          auto* record = new (std::nothrow) Waiting<decltype(handler)>(std::move(handler));
          if (!record) {
            asio::post(asio::get_associated_executor(handler), std::move(handler));
            return;
          }
          waiter_.reset(record);
        },
        asio::use_awaitable);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct Waiting final : Waiter {
    explicit Waiting(Handler h) : handler(std::move(h)) {}
    void resume() override { std::move(handler)(); }
    Handler handler;
  };

  std::unique_ptr<Waiter> waiter_;
  bool fired_ = false;
};

}  // namespace korvel::net
