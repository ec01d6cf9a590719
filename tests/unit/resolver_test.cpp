// The lookup queue: bounded, and a lookup whose deadline has passed while it
// waited is dropped without being run.
#include "net/resolver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>

namespace korvel::net {
namespace {

using namespace std::chrono_literals;

// A resolver that hangs until released, as one that has stopped answering.
struct StuckResolver {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> started{0};
  std::mutex namesMu;
  std::set<std::string> looked;

  Lookup operator()(const std::string& host, const std::string&) {
    {
      std::lock_guard lock(namesMu);
      looked.insert(host);
    }
    ++started;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    return Lookup{};
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(LookupQueue, BoundedAndDropsWhatExpiredWhileWaiting) {
  StuckResolver stuck;
  std::atomic<int> answered{0}, dropped{0};
  std::promise<void> lastDone;
  auto count = [&](std::optional<Lookup> r) { ++(r ? answered : dropped); };
  {
    LookupQueue queue(1, 2, [&](const std::string& h, const std::string& p) { return stuck(h, p); });
    const auto later = Clock::now() + 10s;
    ASSERT_TRUE(queue.submit("running", "80", later, count));
    while (stuck.started == 0) std::this_thread::sleep_for(1ms);  // ends: the one thread takes it
    // One thread busy: two may wait, a third is refused at once.
    ASSERT_TRUE(queue.submit("expires", "80", Clock::now() + 20ms, count));
    ASSERT_TRUE(queue.submit("fresh", "80", later, [&](std::optional<Lookup> r) {
      count(std::move(r));
      lastDone.set_value();
    }));
    EXPECT_FALSE(queue.submit("refused", "80", later, count));
    std::this_thread::sleep_for(50ms);  // "expires" is past its deadline now
    stuck.release();
    ASSERT_EQ(lastDone.get_future().wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(stuck.looked, (std::set<std::string>{"running", "fresh"}));
}

}  // namespace
}  // namespace korvel::net
