// For the unit tests that give a turn on a loop as a transfer does: a bare
// coroutine that starts at once, like the copy directions, and the awaiter
// that gives its turn.
#pragma once

#include <coroutine>

#include "net/loop.hpp"

namespace korvel::unit {

struct Started {
  struct promise_type {
    Started get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };
};

struct GiveTurn {
  net::Loop& loop;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> task) { loop.giveTurn(task); }
  void await_resume() const noexcept {}
};

}  // namespace korvel::unit
