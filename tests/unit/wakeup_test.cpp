// A tunnel's connection task parks on a Wakeup that lives in its own frame,
// and the copy that ends last wakes it from its own last destructor: the
// waiter must resume exactly once whether the wake-up came before or after
// it parked, and notify must not touch the object once the waiter has run
// (an address sanitizer build sees it if it does).
#include "net/wakeup.hpp"

#include <gtest/gtest.h>

namespace korvel::net {
namespace {

TEST(Wakeup, ResumesTheWaiterOnceWhetherNotifiedBeforeOrAfterItParked) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "notified before the wait" : "notified while parked");
    asio::io_context io;
    Wakeup* parkedOn = nullptr;
    int waits = 0;
    int ended = 0;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          Wakeup wakeup;  // destroyed as the waiter ends, inside notify when parked
          parkedOn = &wakeup;
          if (before) wakeup.notify();
          while (!wakeup.fired()) {
            ++waits;
            co_await wakeup.wait();
          }
          parkedOn = nullptr;
          ++ended;
        },
        asio::detached);
    // Each run_one_for ends at the latest after 5 s, and at once when the
    // loop has nothing left to run: a parked waiter is not work of its own.
    while (!before && waits == 0 && io.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    if (!before) {
      ASSERT_EQ(waits, 1);
      ASSERT_NE(parkedOn, nullptr);
      io.restart();
      asio::post(io, [&] { parkedOn->notify(); });
    }
    while (io.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(waits, before ? 0 : 1);
  }
}

}  // namespace
}  // namespace korvel::net
