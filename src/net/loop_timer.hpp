// A timer for the per-thread machinery of an event loop (the turns given
// back, the client-gone sweep), made once per loop and never destroyed.
#pragma once

#include <mutex>
#include <vector>

#include "net/asio.hpp"

namespace korvel::net {

// A new timer on `ex` that lives as long as the process. The thread that
// runs a loop ends before its io_context does, and a timer's state must
// stay valid for as long as that io_context, so the thread's own storage
// cannot hold it. Kept reachable from here, so that a leak checker sees it
// as meant.
inline asio::steady_timer* newLoopTimer(const asio::any_io_executor& ex) {
  static std::mutex lock;
  static auto* kept = new std::vector<asio::steady_timer*>;
  auto* timer = new asio::steady_timer(ex);
  std::lock_guard<std::mutex> hold(lock);
  kept->push_back(timer);
  return timer;
}

}  // namespace korvel::net
