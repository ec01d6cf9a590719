// Where new connections go: to the loop with the smallest recent share of a
// core, whatever its work; among loops about as loaded, to the one with the
// fewest connections, though the accepting loop keeps a connection unless
// another holds two fewer. A connection stops counting
// when its lease ends, and the shares come from each loop thread's CPU clock.
#include "net/event_loops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cpus.hpp"

namespace korvel::net {
namespace {

using namespace std::chrono_literals;

TEST(ChooseLoop, LeastLoadedThenTheAcceptingLoopThenFewest) {
  struct Case {
    std::string what;
    std::vector<double> shares;
    std::vector<unsigned> counts;
    std::size_t chosen;
    std::size_t here = 0;  // the loop that accepted it
  };
  const Case cases[] = {
      {"idle, even: the accepting loop", {0, 0}, {0, 0}, 0},
      {"idle: the accepting loop keeps it while it holds one more", {0, 0}, {1, 0}, 0},
      {"idle: two fewer elsewhere win over the accepting loop", {0, 0}, {2, 0}, 1},
      {"clearly busier loses despite fewer connections", {0.6, 0.1}, {0, 9}, 1},
      {"clearly busier loses, any kind of work", {0.05, 0.9}, {7, 1}, 0},
      {"close loads: counts decide", {0.5, 0.6}, {4, 2}, 1},
      {"close loads: counts decide the other way", {0.6, 0.5}, {2, 4}, 0},
      {"just past close: load decides", {0.5, 0.66}, {4, 2}, 0},
      {"close loads and counts: the accepting loop", {0.6, 0.5}, {3, 3}, 0},
      {"three loops: among the two least loaded, fewer", {0.1, 0.9, 0.2}, {4, 0, 2}, 2},
      {"three loops: a tie without the accepting loop goes to the first", {0.1, 0.1, 0.1}, {2, 0, 0}, 1},
      {"three loops: the accepting loop too busy, the first of the rest", {0.9, 0.1, 0.1}, {0, 2, 2}, 1},
      {"accepted on loop 1, idle, even: loop 1", {0, 0}, {0, 0}, 1, 1},
      {"accepted on loop 1: kept while it holds one more", {0, 0}, {0, 1}, 1, 1},
      {"accepted on loop 1: two fewer on loop 0 win", {0, 0}, {0, 2}, 0, 1},
      {"accepted on a busy loop 1: the idle loop 0", {0.1, 0.9}, {3, 0}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chooseLoop(c.shares, c.counts, c.here), c.chosen);
  }
}

// Placement on two loops whose clocks the test drives.
class Placing : public ::testing::Test {
 protected:
  void SetUp() override {
    loops.setLoadClock({[this] { return now; }, [this](std::size_t i) { return cpu[i]; }});
  }
  std::size_t index(const EventLoops::Lease& l) { return &l.loop() == &loops.at(0) ? 0 : 1; }
  // Places n connections at once and keeps them; returns the loop of each.
  std::vector<std::size_t> burst(int n) {
    std::vector<std::size_t> where;
    for (int i = 0; i < n; ++i) {
      held.push_back(loops.place());
      where.push_back(index(held.back()));
    }
    return where;
  }
  // Leaves connections held that are older than the span the next sample
  // measures: loop 0 holds 3 of them and loop 1 holds 1.
  void holdOldConnections() {
    EXPECT_EQ(burst(3), (std::vector<std::size_t>{0, 0, 1}));
    pass(10ms, 0, 0);
    EXPECT_EQ(burst(1), (std::vector<std::size_t>{0}));
  }
  // Lets time pass, each loop's thread using the given share of it.
  void pass(std::chrono::nanoseconds span, double share0, double share1) {
    now += span;
    cpu[0] += std::chrono::nanoseconds(static_cast<long long>(span.count() * share0));
    cpu[1] += std::chrono::nanoseconds(static_cast<long long>(span.count() * share1));
  }

  EventLoops loops{2};
  std::chrono::nanoseconds now{1s};
  std::chrono::nanoseconds cpu[2]{};
  std::vector<EventLoops::Lease> held;
};

TEST_F(Placing, ABurstOnIdleLoopsSpreads) {
  pass(10ms, 0, 0);
  EXPECT_EQ(burst(6), (std::vector<std::size_t>{0, 0, 1, 0, 1, 0}));
}

// Connections that come and go one at a time stay on the accepting loop,
// across samples and many within one: a connection that has ended does not
// count against its loop until the next sample.
TEST_F(Placing, OneAtATimeStaysOnTheAcceptingLoop) {
  for (int sample = 0; sample < 3; ++sample) {
    pass(10ms, 0, 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(index(loops.place()), 0u);  // the lease ends at once
  }
}

// However busy they keep it, and with the one before still ending as the
// next comes: the share measured was that of connections that have ended.
TEST_F(Placing, OneAtATimeStaysOnTheAcceptingLoopHoweverBusyItKeepsIt) {
  EventLoops::Lease previous = loops.place();
  for (int sample = 0; sample < 4; ++sample) {
    pass(10ms, 0.8, 0);
    for (int i = 0; i < 10; ++i) {
      EventLoops::Lease next = loops.place();
      EXPECT_EQ(index(next), 0u);
      previous = std::move(next);  // the one before ends now
    }
  }
}

TEST_F(Placing, AClearlyBusierLoopLosesWhateverTheCounts) {
  holdOldConnections();
  pass(10ms, 0.05, 0.8);
  // Loop 0 takes everything until the next sample, however many it holds.
  EXPECT_EQ(burst(5), (std::vector<std::size_t>{0, 0, 0, 0, 0}));
  // Within the sampling interval the shares stand, even though loop 1 is now idle.
  pass(EventLoops::kSampleEvery - 1ms, 0, 0);
  EXPECT_EQ(burst(1), (std::vector<std::size_t>{0}));
  // Sampled again: loop 1 was idle and holds fewer connections.
  pass(2ms, 0, 0);
  EXPECT_EQ(burst(3), (std::vector<std::size_t>{1, 1, 1}));
}

TEST_F(Placing, CloseLoadsFallBackToConnectionCounts) {
  holdOldConnections();
  pass(10ms, 0.55, 0.45);
  // Loop 1 is a little less loaded but that is no reason to pile on it:
  // counts decide, with the accepting loop's margin of one.
  EXPECT_EQ(burst(4), (std::vector<std::size_t>{1, 0, 1, 0}));
  // Loop 0 holds 5 and loop 1 holds 3: two fewer, then the accepting loop.
  pass(10ms, 0.45, 0.55);
  EXPECT_EQ(burst(2), (std::vector<std::size_t>{1, 0}));
}

TEST_F(Placing, ABurstDoesNotAllGoToTheLoopThatLookedIdle) {
  holdOldConnections();
  pass(10ms, 0.3, 0);
  // Each connection placed counts against its loop until the next sample:
  // the idle loop takes the first few, then the two share the rest.
  const auto where = burst(12);
  EXPECT_EQ(std::vector<std::size_t>(where.begin(), where.begin() + 3), (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_GE(std::count(where.begin(), where.end(), 0), 4);
}

TEST_F(Placing, EndedLeasesStopCounting) {
  pass(10ms, 0, 0);
  burst(10);
  held.clear();
  // Were the ended ones still counted, in the counts or as placed since the
  // sample, the loop that held more would be passed over; both are empty,
  // so the accepting loop takes two.
  EXPECT_EQ(burst(2), (std::vector<std::size_t>{0, 0}));
  // A moved-from lease counts nothing; the one it moved to counts once:
  // loop 0 holds two, so loop 1 takes one, then loop 0 again.
  EventLoops::Lease moved = std::move(held.back());
  held.pop_back();
  EXPECT_EQ(burst(1), (std::vector<std::size_t>{1}));
  EXPECT_EQ(burst(1), (std::vector<std::size_t>{0}));
}

TEST(EventLoopsPlace, OneLoopTakesEverything) {
  EventLoops loops(1);
  std::vector<EventLoops::Lease> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(loops.place());
    EXPECT_EQ(&held.back().loop(), &loops.first());
  }
}

// The CPUs that taskset or a cpuset leaves the process, not those of the
// machine: under an affinity narrowed to k of them, usableCpus() is k, and
// the default count of loops k up to two.
TEST(EventLoopsCount, FollowsTheCpusTheProcessMayUse) {
  const std::vector<int> cpus = unit::allowedCpus();
  for (std::size_t k = 1; k <= std::min<std::size_t>(3, cpus.size()); ++k) {
    unsigned usable = 0, byDefault = 0;
    // The last k CPUs, so that no count of the machine's from 0 up passes
    // for them.
    unit::onCpus({cpus.end() - static_cast<long>(k), cpus.end()}, [&] {
      usable = usableCpus();
      byDefault = defaultLoopCount();
    });
    EXPECT_EQ(usable, k);
    EXPECT_EQ(byDefault, std::min<unsigned>(k, kDefaultLoops));
  }
}

TEST(EventLoopsCount, TakeNoMoreThanHalfTheSpareDescriptors) {
  struct Case {
    unsigned wanted;
    long spare;
    unsigned run;
  };
  const Case cases[] = {
      {2, 100'000, 2},                                  // plenty: as asked
      {64, 100'000, 64}, {1, 100'000, 1}, {15, 37, 4},  // 4 loops hold 16 of the 37
      {15, 21, 2},                                      // 8 of 21
      {2, 15, 1},                                       // two would hold 8 of 15
      {15, 8, 1},                                       // one always, for its set-up to say whether it fits
      {15, 0, 1},        {0, 100, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loopsThatFit(c.wanted, c.spare), c.run) << c.wanted << " wanted, " << c.spare << " spare";
  }
}

// The descriptors below the soft limit that are free.
int freeBelow(int limit) {
  int free = 0;
  for (int fd = 0; fd < limit; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) ++free;
  }
  return free;
}

// The process's soft limit on open files lowered so that exactly `free`
// descriptors can still be opened, and put back when it goes.
class FreeDescriptors {
 public:
  explicit FreeDescriptors(int free) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int limit = 0;
    while (freeBelow(limit) < free) ++limit;
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(limit);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~FreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Out of descriptors, loops are made for as many as there are (each needs
// two at least: its poller and its wake-up event), with no exception; with
// too few for one, none, and the reason. Whatever a loop that failed had
// made is closed again, and so is everything once the loops go.
TEST(EventLoopsSetUp, MakesWhatTheDescriptorsAllow) {
#ifdef __SANITIZE_ADDRESS__
  // With it comes UBSan, which makes a pipe to check memory before it trusts
  // a type it has not seen yet, and reports an error that is not there when
  // no descriptor is left for one.
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  struct Case {
    int free;
    std::size_t least, most;
  };
  const Case cases[] = {{0, 0, 0}, {1, 0, 0}, {3, 1, 1}, {5, 2, 2}, {9, 3, 4}};
  for (const Case& c : cases) {
    std::size_t made = 0;
    std::string why;
    {
      FreeDescriptors limit(c.free);
      ASSERT_TRUE(limit.ok());
      std::optional<EventLoops> loops;
      ASSERT_NO_THROW(loops.emplace(15));
      made = loops->size();
      why = loops->setUpError().text;
    }
    EXPECT_GE(made, c.least) << c.free << " free";
    EXPECT_LE(made, c.most) << c.free << " free";
    EXPECT_EQ(why, "event loop: Too many open files") << c.free << " free";
  }
  // Nothing was left open by the loops or their failed set-ups.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const int probe = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 4096));
  const int before = freeBelow(probe);
  { EventLoops loops(3); }
  EXPECT_EQ(freeBelow(probe), before);
}

// spareDescriptors() counts what is open against the limit: one more open
// descriptor, one fewer spare.
TEST(EventLoopsSetUp, SpareDescriptorsFollowTheOpenOnes) {
  const long before = spareDescriptors();
  const int fd = ::dup(0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(spareDescriptors(), before - 1);
  ::close(fd);
  FreeDescriptors limit(7);
  ASSERT_TRUE(limit.ok());
  EXPECT_EQ(spareDescriptors(), 7);
}

std::chrono::nanoseconds threadCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The CPU time placement reads is that of each loop's own thread: work on
// loop 1 shows there and not on loop 0.
TEST(EventLoopsCpuTime, IsEachLoopThreadsOwn) {
  EventLoops loops(2);
  EXPECT_EQ(loops.cpuTime(0), 0ns);  // not running yet
  EXPECT_EQ(loops.cpuTime(1), 0ns);
  std::thread running([&] { loops.run(); });
  // Once loop 1 runs a handler, run() has recorded both clocks.
  std::promise<void> started;
  asio::post(loops.at(1), [&] { started.set_value(); });
  started.get_future().wait();
  std::promise<void> ready0;
  asio::post(loops.at(0), [&] { ready0.set_value(); });
  ready0.get_future().wait();
  const auto before0 = loops.cpuTime(0);
  const auto before1 = loops.cpuTime(1);
  // 30 ms of loop 1's own CPU time, however long the machine takes to give it.
  std::promise<void> spun;
  asio::post(loops.at(1), [&] {
    const auto start = threadCpu();
    while (threadCpu() - start < 30ms) {
    }
    spun.set_value();
  });
  spun.get_future().wait();
  EXPECT_GE(loops.cpuTime(1) - before1, 30ms);
  EXPECT_LT(loops.cpuTime(0) - before0, 10ms);  // idle in its poller meanwhile
  loops.stop();
  running.join();
}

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
