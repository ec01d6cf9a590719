// What becomes of an exception in the tasks serve() starts: in the accept
// loop it turns into an error (exit 1 with a log line), in a connection's
// task it ends that connection only.
#include "relay/task_end.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace korvel {
namespace {

TEST(ServeOutcome, AnExceptionIsAnError) {
  Status thrown = serveOutcome(std::make_exception_ptr(std::runtime_error("boom")), Ok{});
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().text, "uncaught exception: boom");
  Status unknown = serveOutcome(std::make_exception_ptr(42), Ok{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "uncaught exception of unknown type");
  EXPECT_TRUE(serveOutcome(nullptr, Ok{}));
  Status failed = serveOutcome(nullptr, Error{"accept: x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "accept: x");
}

// A connection's task that owns one end of a socket pair, waits a turn, then
// throws (or finishes) as told. It notes how many connections its loop
// counted while it ran.
net::awaitable<void> connectionTask(net::tcp::socket, const net::EventLoops& loops, unsigned& counted,
                                    bool throwIt) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await t.async_wait(net::nothrow);
  counted = loops.connections(0);
  if (throwIt) throw std::bad_alloc();
}

TEST(SpawnConnection, AThrowingTaskEndsOnlyItsOwnConnection) {
  net::EventLoops loops(1);
  int failing[2], healthy[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, failing), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, healthy), 0);
  // Zero until a task has run: placement must see every connection until
  // its task has ended, however it ends.
  unsigned failedCounted = 0, healthyCounted = 0;
  {
    net::EventLoops::Lease place = loops.place();
    net::tcp::socket s(place.loop());
    s.assign(net::tcp::v4(), failing[0]);
    spawnConnection(connectionTask(std::move(s), loops, failedCounted, true), std::move(place));
  }
  {
    net::EventLoops::Lease place = loops.place();
    net::tcp::socket s(place.loop());
    s.assign(net::tcp::v4(), healthy[0]);
    spawnConnection(connectionTask(std::move(s), loops, healthyCounted, false), std::move(place));
  }
  // run() returns once both tasks have ended; it would rethrow what a task
  // threw if the exception were let through.
  ASSERT_NO_THROW(loops.first().run());
  // Both tasks wait on timers of the same length: the first to run saw
  // both counted, the second at least itself.
  EXPECT_EQ(std::max(failedCounted, healthyCounted), 2u);
  EXPECT_GE(std::min(failedCounted, healthyCounted), 1u);
  EXPECT_EQ(loops.connections(0), 0u);  // both leases given back
  char byte;
  EXPECT_EQ(::read(failing[1], &byte, 1), 0);  // closed by the unwinding
  ::close(failing[1]);
  ::close(healthy[1]);
}

}  // namespace
}  // namespace korvel
