// A transfer that gives its turn must let what its loop's next poll finds
// ready run first: a new connection's next set-up step (its socket became
// readable) goes ahead of the download's next turn. A plain post would
// queue the transfer ahead of that step, on every turn.
#include "net/loop.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "give_turn.hpp"

namespace korvel::net {
namespace {

using korvel::unit::GiveTurn;
using korvel::unit::Started;

Started transfer(Loop& loop, std::vector<std::string>& order, int turns) {
  for (int i = 0; i < turns; ++i) {
    co_await GiveTurn{loop};
    order.push_back("turn");
  }
}

TEST(Turns, AGivenTurnWaitsForWhatTheNextPollFindsReady) {
  Loop io;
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
  transfer(io, order, 2);
  // Each run_one_for ends after at most 5 s: nothing here waits longer.
  while (order.size() < 3 && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "turn", "turn"}));
}

// When a transfer gives its turn: after a whole turn, or after a short one
// while a connection of its loop is being set up or waits on the loop's
// listening socket, and for nothing else; and only for connections of its
// own loop.
TEST(Turns, ShortTurnsOnlyWhileAConnectionOfTheLoopIsSetUpOrWaits) {
  Loop io, other;
  asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  enum class Then { nothing, settingUp, settingUpElsewhere, accepting, connectionWaits, waitsElsewhere };
  struct Case {
    std::string what;
    Then then;
    std::uint64_t spentAt;  // the first multiple of 64 KiB at which the turn is spent
  };
  const Case cases[] = {
      {"nothing else: a whole turn", Then::nothing, kTurnBytes},
      {"a connection being set up: a short turn", Then::settingUp, kSetUpTurnBytes},
      {"a connection set up on another loop: a whole turn", Then::settingUpElsewhere, kTurnBytes},
      {"the loop accepts, nothing waits: a whole turn", Then::accepting, kTurnBytes},
      {"a connection waits to be accepted: a short turn", Then::connectionWaits, kSetUpTurnBytes},
      {"a connection waits on another loop's socket: a whole turn", Then::waitsElsewhere, kTurnBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loop* settingUp = c.then == Then::settingUp ? &io : c.then == Then::settingUpElsewhere ? &other : nullptr;
    if (settingUp) settingUp->setUpBegins();
    Loop& accepting = c.then == Then::waitsElsewhere ? other : io;
    if (c.then == Then::accepting || c.then == Then::connectionWaits || c.then == Then::waitsElsewhere)
      accepting.acceptsOn(listener.native_handle());
    if (c.then == Then::connectionWaits || c.then == Then::waitsElsewhere) {
      client.connect(listener.local_endpoint());
      ASSERT_TRUE(accepting.connectionWaiting());
    }
    Turn turn;
    turn.restart(1000);  // a transfer that has moved bytes before
    std::uint64_t at = 64 * 1024;
    while (at < kTurnBytes && !turn.spent(io, 1000 + at)) at += 64 * 1024;
    EXPECT_EQ(at, c.spentAt);
    if (client.is_open()) client.close();
    accepting.acceptsOn(-1);
    if (settingUp) settingUp->setUpEnds();
  }
  EXPECT_FALSE(io.connectionWaiting());  // no longer the loop's listener
}

}  // namespace
}  // namespace korvel::net
