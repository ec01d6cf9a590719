// A deadline ends the one wait bound to it and nothing else: the other
// direction of a tunnel waits on the same socket and must go on.
#include "net/deadline.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "net/event.hpp"

namespace korvel::net {
namespace {

TEST(Deadline, CancelsOnlyTheBoundWait) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket near(io), far(io);
  near.connect(acceptor.local_endpoint());
  acceptor.accept(far);

  Deadline deadline(io.get_executor(), Clock::now() + std::chrono::milliseconds(50));
  std::optional<std::error_code> bound, unbound;
  near.async_wait(tcp::socket::wait_read, deadline.bind([&](std::error_code ec) { bound = ec; }));
  near.async_wait(tcp::socket::wait_read, [&](std::error_code ec) { unbound = ec; });

  // Each run_one_for ends at the latest after 5 s.
  while (!bound && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(*bound, asio::error::operation_aborted);
  EXPECT_TRUE(deadline.expired());
  EXPECT_FALSE(unbound.has_value());  // the socket and its other wait are untouched
  EXPECT_TRUE(near.is_open());

  // The peer writes: the unbound wait completes as usual.
  asio::write(far, asio::buffer("x", 1));
  while (!unbound && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  ASSERT_TRUE(unbound.has_value());
  EXPECT_FALSE(*unbound);
}

// The dialer's waits for a lookup and for its connect race: an event wait
// ends on notify, or with false once the deadline bound to it has passed.
TEST(Deadline, BoundsAnEventWait) {
  for (bool notified : {true, false}) {
    SCOPED_TRACE(notified ? "notified" : "deadline passes");
    asio::io_context io;
    Event event;
    std::optional<bool> result;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          Deadline deadline(io.get_executor(), Clock::now() + std::chrono::milliseconds(50));
          result = co_await event.wait(deadline);
        },
        asio::detached);
    if (notified) asio::post(io, [&] { event.notify(); });
    while (!result && io.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, notified);
  }
}

}  // namespace
}  // namespace korvel::net
