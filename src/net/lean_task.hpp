// A bare coroutine that runs as a task of its own on the loop that started
// it, for the few tasks that live as long as a connection and do nothing but
// wait for a socket. An Asio coroutine of that kind keeps a spawn record and
// a frame per call level; this one keeps its own frame and, while waiting,
// one pending operation. It starts at once and frees itself when it ends.
// It cannot await Asio coroutines, only socket readiness.
//
// What it buys, measured with the idle row of the benchmark (10,000 open
// tunnels, Release build): 2.6 KiB per idle tunnel with the two directions as
// lean tasks, 6.0 KiB with each direction an Asio coroutine of its own
// (co_spawn) and the tunnel waiting for both in a parallel group, the plain
// shape. The spawn records, the larger frames, the group's state and its
// cancellation slots make the difference, and they would take an idle tunnel
// well past the 4 KiB a tunnel may cost.
#pragma once

#include <coroutine>
#include <cstddef>
#include <new>
#include <system_error>
#include <type_traits>

#include "net/asio.hpp"
#include "net/deadline.hpp"
#include "net/loop.hpp"
#include "net/stream.hpp"

namespace korvel::net {

// Told, as a lean task that takes it as an argument is made, how large that
// task's frame is: how a test holds a frame to its budget.
class FrameSizeTold {
 public:
  virtual void frameMade(std::size_t) {}

 protected:
  ~FrameSizeTold() = default;
};

struct LeanTask {
  struct promise_type {
    // The frame, the task's one allocation.
    template <class... Args>
    static void* operator new(std::size_t bytes, Args&... args) {
      (tell(bytes, args), ...);
      return ::operator new(bytes);
    }
    template <class T>
    static void tell(std::size_t bytes, T& arg) {
      if constexpr (std::is_base_of_v<FrameSizeTold, T>) static_cast<FrameSizeTold&>(arg).frameMade(bytes);
    }

    LeanTask get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // The steps and waits of these tasks report errors as values, and an
    // allocation that fails ends the process before it can throw (see
    // relay/out_of_memory.hpp). Should a library call throw all the same,
    // the task just ends: its locals are destroyed on the way out, and the
    // guards among them tell whoever waits for it.
    void unhandled_exception() noexcept {}
  };
};

// What a lean task waits for: its socket to be readable or writable, or to
// fail or hang up (error: a reset, say, on a connection whose reading is
// over), or its next turn on the loop (after what the loop's next look at
// its sockets finds ready).
enum class Wait : unsigned char { read, write, error, turn };

inline tcp::socket::wait_type waitType(Wait what) {
  return what == Wait::read    ? tcp::socket::wait_read
         : what == Wait::write ? tcp::socket::wait_write
                               : tcp::socket::wait_error;
}

// Asio keeps the memory of a finished operation for the next one on the same
// thread and hands it over whole when it is large enough, so a wait that an
// idle tunnel keeps for hours may sit in the block of a larger operation of
// its set-up (a write's, 320 bytes for 160). A handler that names this
// allocator gets a block of its own operation's size instead.
template <class T>
struct OwnSizeAllocator {
  using value_type = T;
  OwnSizeAllocator() = default;
  template <class U>
  OwnSizeAllocator(const OwnSizeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { ::operator delete(p, n * sizeof(T)); }
  friend bool operator==(const OwnSizeAllocator&, const OwnSizeAllocator&) { return true; }
};

// co_await ready(stream, Wait::read) inside a LeanTask: resumes once the
// socket is readable (or writable), with true when the wait failed (the
// stream was stopped meanwhile, say); co_await ready(loop): once the loop has
// run what its next look at its sockets found ready. Only that bit is kept,
// as the awaiter lives in the frame of every idle tunnel. It
// never throws: should starting the operation throw, the task goes on at
// once, with a failure for a socket wait and without giving its turn. Were
// the loop torn down with the wait pending, the task would not be resumed;
// the relay's loops run until the process ends.
class ready {
 public:
  ready(Stream& stream, Wait what) : stream_(&stream), what_(what) {}
  explicit ready(Loop& loop) : loop_(&loop), what_(Wait::turn) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> task) noexcept {
    try {
      if (what_ == Wait::turn) {
        loop_->giveTurn(task);
      } else {
        stream_->asyncWait(waitType(what_), Resume{this, task});
      }
      return true;
    } catch (...) {
      failed_ = what_ != Wait::turn;
      return false;
    }
  }
  bool await_resume() const noexcept { return failed_; }

 private:
  // The socket wait's handler. It names its allocator itself rather than
  // through asio::bind_allocator, whose wrapper would make Asio keep a
  // second executor in the operation (224 bytes instead of 160).
  struct Resume {
    using allocator_type = OwnSizeAllocator<void>;
    allocator_type get_allocator() const noexcept { return {}; }
    void operator()(std::error_code ec) const {
      self->failed_ = static_cast<bool>(ec);
      task.resume();
    }
    ready* self;
    std::coroutine_handle<> task;
  };

  // One or the other, by what_: the awaiter stays two words.
  union {
    Stream* stream_;
    Loop* loop_;
  };
  Wait what_;
  bool failed_ = false;
};

// co_await readyWithin(stream, Wait::write, deadline): the same wait for a
// socket, bound to a deadline, and failed once the deadline has passed. A
// type of its own, so that the frames of tasks that never wait under a
// deadline do not keep one.
class readyWithin {
 public:
  readyWithin(Stream& stream, Wait what, Deadline& deadline)
      : stream_(stream), deadline_(deadline), what_(what) {}
  bool await_ready() const noexcept { return deadline_.expired(); }
  bool await_suspend(std::coroutine_handle<> task) noexcept {
    try {
      stream_.asyncWait(waitType(what_), deadline_.bind([this, task](std::error_code ec) {
        failed_ = static_cast<bool>(ec);
        task.resume();
      }));
      return true;
    } catch (...) {
      failed_ = true;
      return false;
    }
  }
  bool await_resume() const noexcept { return failed_ || deadline_.expired(); }

 private:
  Stream& stream_;
  Deadline& deadline_;
  Wait what_;
  bool failed_ = false;
};

}  // namespace korvel::net
