// A bare coroutine that runs as a task of its own on the loop that started
// it, for the few tasks that live as long as a connection and do nothing but
// wait for a socket. An Asio coroutine of that kind keeps a spawn record and
// a frame per call level; this one keeps its own frame and, while waiting,
// one pending operation. It starts at once and frees itself when it ends.
// It cannot await Asio coroutines, only socket readiness.
#pragma once

#include <coroutine>
#include <system_error>

#include "net/asio.hpp"

namespace korvel::net {

struct LeanTask {
  struct promise_type {
    LeanTask get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // Only running out of memory throws here (a buffer, a pipe in the pool,
    // an operation for the loop). The task then simply ends: its locals were
    // destroyed on the way out, and the guards among them have told whoever
    // waits for it. Ending the process would drop every other connection.
    void unhandled_exception() noexcept {}
  };
};

// co_await ready(socket, tcp::socket::wait_read) inside a LeanTask: resumes
// once the socket is readable (or writable), with the wait's error. A socket
// closed meanwhile resumes it with operation_aborted. Were the loop torn down
// with the wait pending, the task would not be resumed; the relay's loops
// run until the process ends.
class ready {
 public:
  ready(tcp::socket& socket, tcp::socket::wait_type type) : socket_(socket), type_(type) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> task) {
    socket_.async_wait(type_, [this, task](std::error_code ec) {
      ec_ = ec;
      task.resume();
    });
  }
  std::error_code await_resume() const noexcept { return ec_; }

 private:
  tcp::socket& socket_;
  tcp::socket::wait_type type_;
  std::error_code ec_;
};

}  // namespace korvel::net
