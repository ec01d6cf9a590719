// A forwarded request waits on an Event for its reply's copy, which
// notifies it as it ends, perhaps before the request has started to wait:
// the waiter must resume exactly once either way, and not before it is
// notified.
#include "net/event.hpp"

#include <gtest/gtest.h>

namespace korvel::net {
namespace {

TEST(Event, ResumesTheWaiterOnceWhetherNotifiedBeforeOrAfterItWaits) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "notified before the wait" : "notified while waiting");
    asio::io_context io;
    Event event(io.get_executor());
    int waits = 0;
    int ended = 0;
    if (before) event.notify();
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          while (!event.fired()) {
            ++waits;
            co_await event.wait();
          }
          ++ended;
        },
        asio::detached);
    // Each run_one_for ends after at most 5 s; a waiting task keeps the loop
    // busy (its timer never expires), so the loop runs until it has waited.
    while (!before && waits == 0 && io.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    if (!before) {
      ASSERT_EQ(waits, 1);
      // Still waiting after what was ready has run.
      io.poll();
      EXPECT_EQ(ended, 0);
      asio::post(io, [&] { event.notify(); });
    }
    while (ended == 0 && io.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(waits, before ? 0 : 1);
  }
}

}  // namespace
}  // namespace korvel::net
