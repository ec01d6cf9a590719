// A transfer that gives its turn must let what its loop's next poll finds
// ready run first: a new connection's next set-up step (its socket became
// readable) goes ahead of the download's next turn. A plain post would
// queue the transfer ahead of that step, on every turn.
#include "net/turns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::net {
namespace {

// A bare coroutine that starts at once, like the copy directions.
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
  asio::any_io_executor ex;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> task) { giveTurn(ex, task); }
  void await_resume() const noexcept {}
};

Started transfer(asio::any_io_executor ex, std::vector<std::string>& order, int turns) {
  for (int i = 0; i < turns; ++i) {
    co_await GiveTurn{ex};
    order.push_back("turn");
  }
}

TEST(Turns, AGivenTurnWaitsForWhatTheNextPollFindsReady) {
  asio::io_context io(1);
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  std::vector<std::string> order;
  a.async_wait(asio::socket_base::wait_read, [&](std::error_code ec) {
    EXPECT_FALSE(ec);
    order.push_back("ready");
  });
  const char byte = 'x';
  asio::write(b, asio::buffer(&byte, 1));
  // Two turns in a row: the second one waits for the loop's next poll as well.
  transfer(io.get_executor(), order, 2);
  // Each run_one_for ends after at most 5 s: nothing here waits longer.
  while (order.size() < 3 && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "turn", "turn"}));
}

}  // namespace
}  // namespace korvel::net
