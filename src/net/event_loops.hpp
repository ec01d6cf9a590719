// One event loop per core. A connection lives on the loop it was handed to
// for its whole life, so nothing on the data path needs a lock.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "net/asio.hpp"

namespace korvel::net {

class EventLoops {
  struct Loop {
    // Declared before the context, so that it outlives the tasks the
    // context destroys when it goes.
    std::atomic<unsigned> connections{0};
    // Until when (steady clock ticks) one of its transfers was last seen
    // taking whole turns, i.e. keeping the loop's thread busy moving bytes.
    std::atomic<Clock::rep> busyUntil{0};
    asio::io_context context{1};
  };

 public:
  // A connection's place on a loop, counted for as long as it is held.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(Loop& loop) : loop_(&loop) { loop_->connections.fetch_add(1, std::memory_order_relaxed); }
    Lease(Lease&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}
    Lease& operator=(Lease&& other) noexcept {
      std::swap(loop_, other.loop_);
      return *this;
    }
    ~Lease() {
      if (loop_) loop_->connections.fetch_sub(1, std::memory_order_relaxed);
    }
    asio::io_context& loop() const { return loop_->context; }

   private:
    Loop* loop_ = nullptr;
  };

  // count 0 means one per core.
  explicit EventLoops(unsigned count = 0);
  ~EventLoops();

  // The loop that runs on the caller's thread in run().
  asio::io_context& first() { return loops_.front()->context; }
  std::size_t size() const { return loops_.size(); }
  asio::io_context& at(std::size_t i) { return loops_[i]->context; }
  // A place for a connection just accepted on the loop `accepting`: there,
  // unless another loop holds at least two connections fewer, or the
  // accepting loop is busy moving bytes and another is not. Staying spares
  // waking another thread, a large part of a connection's set-up time; the
  // counts keep the cores evenly loaded when many connections are open; and
  // a short request is not queued behind a download when a loop is free.
  Lease place(const asio::io_context& accepting);
  Lease place() { return place(first()); }
  // The loop that should accept now: the first one that is not busy moving
  // bytes, or the first of all when every loop is. Accepting is left to one
  // loop at a time, so a new connection wakes one thread, and never one
  // that a download keeps busy while another has time.
  std::size_t acceptor() const;
  // Called on a loop's thread by a transfer that has taken a whole turn:
  // marks that loop busy for a little while. A transfer running flat out
  // takes a turn every half millisecond or so, so the default mark stays
  // while it runs and fades soon after it ends or slows down.
  static void noteBusy(Clock::duration lasting = std::chrono::milliseconds(50));
  // Runs every loop: the others on threads of their own, the first on the caller's.
  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace korvel::net
