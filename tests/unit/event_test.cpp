// Every wait of a task for other tasks is an Event. The notifier may notify
// before the waiter has started to wait, or while it waits; the Event may
// live in the waiter's own frame (a tunnel's task), and a wait may carry a
// deadline. The waiter must resume exactly once, never inside notify, and
// not before it is notified or its deadline has passed.
#include "net/event.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace korvel::net {
namespace {

TEST(Event, ResumesTheWaiterOnceAndLaterWhetherNotifiedBeforeOrAfterItWaits) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "notified before the wait" : "notified while waiting");
    asio::io_context io;
    Event* waitingOn = nullptr;
    int waits = 0;
    int ended = 0;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          Event event;  // in the waiter's frame, destroyed as the waiter ends
          waitingOn = &event;
          if (before) event.notify();
          while (!event.fired()) {
            ++waits;
            co_await event.wait();
          }
          waitingOn = nullptr;
          ++ended;
        },
        asio::detached);
    // Each run_one_for ends at the latest after 5 s, and at once when the
    // loop has nothing left to run: a parked waiter is not work of its own.
    while (!before && waits == 0 && io.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    if (!before) {
      ASSERT_EQ(waits, 1);
      ASSERT_NE(waitingOn, nullptr);
      io.restart();
      asio::post(io, [&] {
        waitingOn->notify();
        // The waiter resumes from the loop, not inside notify.
        EXPECT_EQ(ended, 0);
      });
    }
    while (io.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(waits, before ? 0 : 1);
  }
}

}  // namespace
}  // namespace korvel::net
