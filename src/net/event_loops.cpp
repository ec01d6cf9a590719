#include "net/event_loops.hpp"

namespace korvel::net {

EventLoops::EventLoops(unsigned count) {
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
}

EventLoops::~EventLoops() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

asio::io_context& EventLoops::next() {
  asio::io_context& loop = *loops_[next_];
  next_ = (next_ + 1) % loops_.size();
  return loop;
}

void EventLoops::run() {
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads_.emplace_back([ctx = loops_[i].get()] {
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
  auto guard = asio::make_work_guard(first());
  first().run();
}

void EventLoops::stop() {
  for (auto& l : loops_) l->stop();
}

}  // namespace korvel::net
