// Where accepted connections go: they stay on the loop that accepted them
// until another loop holds at least two fewer or that loop is busy moving
// bytes, and a connection stops counting when its lease ends.
#include "net/event_loops.hpp"

#include <gtest/gtest.h>

#include <future>
#include <new>
#include <thread>
#include <vector>

namespace korvel::net {
namespace {

TEST(EventLoopsPlace, StaysOnTheAcceptingLoopUntilAnotherHoldsTwoFewer) {
  // Every loop accepts; whichever did is home.
  for (std::size_t accepting : {0u, 1u}) {
    SCOPED_TRACE(accepting);
    EventLoops loops(2);
    asio::io_context* home = &loops.at(accepting);
    std::vector<EventLoops::Lease> held;
    // Expected counts after each placement: home, other.
    const bool stays[] = {true, true, false, true, false};  // 1-0, 2-0, 2-1, 3-1, 3-2
    for (bool stay : stays) {
      held.push_back(loops.place(*home));
      EXPECT_EQ(&held.back().loop() == home, stay);
    }

    // Many at once stay within two of each other.
    for (int i = 0; i < 100; ++i) held.push_back(loops.place(*home));
    int atHome = 0;
    for (auto& l : held) atHome += &l.loop() == home;
    int elsewhere = static_cast<int>(held.size()) - atHome;
    EXPECT_LE(atHome - elsewhere, 2);
    EXPECT_GE(atHome - elsewhere, 0);
  }
}

TEST(EventLoopsPlace, EndedLeasesStopCounting) {
  EventLoops loops(2);
  asio::io_context* home = &loops.first();
  {
    std::vector<EventLoops::Lease> burst;
    for (int i = 0; i < 10; ++i) burst.push_back(loops.place());
  }
  // Were the ended ones still counted, the home loop would look busier and
  // the next connection would move.
  EventLoops::Lease next = loops.place();
  EXPECT_EQ(&next.loop(), home);

  // A moved-from lease counts nothing; the one it moved to counts once.
  EventLoops::Lease moved = std::move(next);
  EventLoops::Lease second = loops.place();
  EXPECT_EQ(&second.loop(), home);
  EventLoops::Lease third = loops.place();
  EXPECT_NE(&third.loop(), home);
}

TEST(EventLoopsPlace, LeavesALoopThatIsBusyMovingBytes) {
  for (std::size_t accepting : {0u, 1u}) {
    SCOPED_TRACE(accepting);
    EventLoops loops(2);
    asio::io_context* home = &loops.at(accepting);
    std::thread running([&] { loops.run(); });
    // A transfer on the accepting loop takes a whole turn.
    std::promise<Clock::time_point> marked;
    asio::post(*home, [&] {
      auto at = Clock::now();
      EventLoops::noteBusy();
      marked.set_value(at);
    });
    const Clock::time_point at = marked.get_future().get();
    std::vector<EventLoops::Lease> held;
    for (int i = 0; i < 3; ++i) held.push_back(loops.place(*home));
    // The mark lasts 50 ms; a machine too loaded to place three connections
    // within them has nothing to say here.
    if (Clock::now() - at < std::chrono::milliseconds(40)) {
      // Every new connection goes to the free loop, whatever the counts.
      for (auto& l : held) EXPECT_NE(&l.loop(), home);
    }
    loops.stop();
    running.join();
  }
}

// The loop that accepts is the first one not busy moving bytes, and the
// first of all when every loop is.
TEST(EventLoopsAcceptor, IsTheFirstLoopNotBusy) {
  using namespace std::chrono_literals;
  struct Case {
    std::vector<bool> busy;
    std::size_t acceptor;
  };
  const Case cases[] = {
      {{false, false, false}, 0}, {{true, false, false}, 1}, {{true, true, false}, 2},
      {{false, true, true}, 0},   {{true, true, true}, 0},
  };
  for (const Case& c : cases) {
    EventLoops loops(3);
    std::thread running([&] { loops.run(); });
    for (std::size_t i = 0; i < c.busy.size(); ++i) {
      std::promise<void> marked;
      asio::post(loops.at(i), [&] {
        EventLoops::noteBusy(c.busy[i] ? 1h : 0h);
        marked.set_value();
      });
      marked.get_future().wait();
    }
    EXPECT_EQ(loops.acceptor(), c.acceptor);
    loops.stop();
    running.join();
  }
}

TEST(EventLoopsPlace, OneLoopTakesEverything) {
  EventLoops loops(1);
  std::vector<EventLoops::Lease> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(loops.place());
    EXPECT_EQ(&held.back().loop(), &loops.first());
  }
}

}  // namespace
}  // namespace korvel::net

namespace korvel::net {
namespace {

// A handler that throws leaves its loop running: what comes after it still
// runs, and nothing escapes run().
TEST(EventLoopsRun, AThrowingHandlerDoesNotEndTheLoop) {
  EventLoops loops(2);
  bool after = false;
  asio::post(loops.first(), [] { throw std::bad_alloc(); });
  asio::post(loops.first(), [&] {
    after = true;
    loops.stop();
  });
  ASSERT_NO_THROW(loops.run());
  EXPECT_TRUE(after);
}

}  // namespace
}  // namespace korvel::net
