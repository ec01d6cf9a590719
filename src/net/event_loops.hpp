// One event loop per core. A connection lives on the loop it was handed to
// for its whole life, so nothing on the data path needs a lock.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "net/asio.hpp"

namespace korvel::net {

class EventLoops {
 public:
  // count 0 means one per core.
  explicit EventLoops(unsigned count = 0);
  ~EventLoops();

  asio::io_context& first() { return *loops_.front(); }
  // The next loop in turn, for a new connection.
  asio::io_context& next();
  // Runs every loop: the others on threads of their own, the first on the caller's.
  void run();
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

}  // namespace korvel::net
