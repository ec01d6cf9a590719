#include "net/event_loops.hpp"

namespace korvel::net {

namespace {

// The loop this thread runs, for noteBusy.
thread_local std::atomic<Clock::rep>* currentBusyUntil = nullptr;

}  // namespace

void EventLoops::noteBusy(Clock::duration lasting) {
  if (currentBusyUntil) {
    currentBusyUntil->store((Clock::now() + lasting).time_since_epoch().count(), std::memory_order_relaxed);
  }
}

EventLoops::EventLoops(unsigned count) {
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    // A timer makes the loop set up its poller now (an epoll set, a wake-up
    // event and a timer descriptor) instead of on its first connection, so
    // every descriptor a resting relay holds is there from the start.
    asio::steady_timer setUp(loops_.back()->context);
  }
}

EventLoops::~EventLoops() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

EventLoops::Lease EventLoops::place(const asio::io_context& accepting) {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  auto busy = [now](const Loop& l) { return l.busyUntil.load(std::memory_order_relaxed) > now; };
  Loop* home = loops_.front().get();
  for (auto& l : loops_) {
    if (&l->context == &accepting) home = l.get();
  }
  const bool homeBusy = busy(*home);
  const unsigned atHome = home->connections.load(std::memory_order_relaxed);
  Loop* best = home;
  bool bestBusy = homeBusy;
  unsigned fewest = atHome;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    const bool b = busy(*loops_[i]);
    const unsigned n = loops_[i]->connections.load(std::memory_order_relaxed);
    // A loop that is not busy moving bytes first, then the fewest connections.
    if (b < bestBusy || (b == bestBusy && n < fewest)) {
      best = loops_[i].get();
      bestBusy = b;
      fewest = n;
    }
  }
  // The connection before is often still closing when the next one comes,
  // so a lead of one is no reason to move.
  if (homeBusy == bestBusy && atHome <= fewest + 1) best = home;
  return Lease(*best);
}

std::size_t EventLoops::acceptor() const {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    if (loops_[i]->busyUntil.load(std::memory_order_relaxed) <= now) return i;
  }
  return 0;
}

namespace {

// Runs a loop until it is stopped. Nothing in the relay throws on purpose,
// and running out of memory ends the process before anything can throw;
// should a library call in a handler throw all the same, run() returns with
// its exception, and the loop is resumed, since an exception that left the thread would
// end the process through std::terminate, with every connection of every
// loop and a line on standard error that is not JSON.
void runUntilStopped(asio::io_context& ctx) {
  auto guard = asio::make_work_guard(ctx);
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace

void EventLoops::run() {
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads_.emplace_back([loop = loops_[i].get()] {
      currentBusyUntil = &loop->busyUntil;
      runUntilStopped(loop->context);
      currentBusyUntil = nullptr;
    });
  }
  currentBusyUntil = &loops_.front()->busyUntil;
  runUntilStopped(first());
  currentBusyUntil = nullptr;
}

void EventLoops::stop() {
  for (auto& l : loops_) l->context.stop();
}

}  // namespace korvel::net
