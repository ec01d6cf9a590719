#include "net/event_loops.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace korvel::net {

unsigned usableCpus() {
  // The CPUs this process may run on, as taskset or a container's cpuset
  // confine it, rather than every CPU of the machine: loops beyond those
  // would only take turns on them, and each one splits the ready
  // connections and the placement further.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned defaultLoopCount() { return std::min(usableCpus(), kDefaultLoops); }

unsigned loopsThatFit(unsigned wanted, long spare) {
  const long fit = spare / 2 / kDescriptorsPerLoop;
  return static_cast<unsigned>(std::clamp<long>(fit, 1, std::max(1u, wanted)));
}

long spareDescriptors() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1L << 30;
  const long limit = static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1L << 30));
  // Counted in /proc, where the directory's own descriptor shows too; it is
  // closed again before any loop needs one. Only those below the limit take
  // a place a new one could have: one inherited above it takes none.
  // Without /proc the limit is all there is to go by, and a loop that does
  // not fit still fails its set-up rather than the process.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return limit;
  long open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.' && std::atol(entry->d_name) < limit) ++open;
  }
  ::closedir(dir);
  return std::max(0L, limit - (open - 1));
}

std::size_t chooseLoop(std::span<const double> shares, std::span<const unsigned> counts, std::size_t here) {
  const std::size_t n = shares.size();
  if (n == 0) return 0;
  const double least = *std::min_element(shares.begin(), shares.end());
  std::size_t chosen = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (shares[i] <= least + kCloseLoad && (chosen == n || counts[i] < counts[chosen])) chosen = i;
  }
  if (here < n && chosen != here && shares[here] <= least + kCloseLoad && counts[here] < counts[chosen] + 2)
    return here;
  return chosen;
}

EventLoops::EventLoops(unsigned count) {
  count = std::max(count, 1u);
  for (unsigned i = 0; i < count; ++i) {
    std::unique_ptr<Loop> loop;
    // A timer makes the loop set up its poller now (an epoll set, a wake-up
    // event and a timer descriptor) instead of on its first connection, so
    // every descriptor a resting relay holds is there from the start, and a
    // poller that cannot be made fails here, as a value, rather than as an
    // exception in the middle of serving. Asio throws for it and has closed
    // what it had made by then.
    try {
      loop = std::make_unique<Loop>();
      asio::steady_timer setUp(loop->context);
    } catch (const std::system_error& e) {
      setUpError_ = Error{"event loop: " + systemText(e.code().value())};
      break;
    }
    loops_.push_back(std::move(loop));
  }
  count = static_cast<unsigned>(loops_.size());
  sampledCpu_.assign(count, std::chrono::nanoseconds{0});
  shares_.assign(count, 0.0);
  counts_.assign(count, 0);
  placed_.assign(count, 0);
  placedBefore_.assign(count, 0);
  effective_.assign(count, 0.0);
  clock_.now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
  };
  clock_.cpu = [this](std::size_t i) { return cpuTime(i); };
}

EventLoops::~EventLoops() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::chrono::nanoseconds EventLoops::cpuTime(std::size_t i) const {
  const Loop& l = *loops_[i];
  if (!l.running.load(std::memory_order_acquire)) return std::chrono::nanoseconds{0};
  timespec ts{};
  // Fails only once the thread has ended; its loop then takes nothing more.
  if (::clock_gettime(l.cpuClock, &ts) != 0) return std::chrono::nanoseconds{0};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void EventLoops::setLoadClock(LoadClock clock) {
  std::lock_guard<std::mutex> hold(placing_);
  clock_ = std::move(clock);
  sampled_ = false;
  std::fill(shares_.begin(), shares_.end(), 0.0);
}

void EventLoops::sampleLoads() {
  const std::chrono::nanoseconds now = clock_.now();
  if (sampled_ && now - sampledAt_ < kSampleEvery) return;
  const double span = static_cast<double>((now - sampledAt_).count());
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    const std::chrono::nanoseconds cpu = clock_.cpu(i);
    if (sampled_ && span > 0) {
      shares_[i] = std::clamp(static_cast<double>((cpu - sampledCpu_[i]).count()) / span, 0.0, 1.0);
    }
    sampledCpu_[i] = cpu;
  }
  placedBefore_.swap(placed_);
  std::fill(placed_.begin(), placed_.end(), 0u);
  sampledAt_ = now;
  sampled_ = true;
}

EventLoops::Lease EventLoops::place(std::size_t here) {
  std::lock_guard<std::mutex> hold(placing_);
  sampleLoads();
  for (std::size_t i = 0; i < loops_.size(); ++i)
    counts_[i] = loops_[i]->connections.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    // A loop none of whose connections is older than the span its share
    // was measured over: the work measured was mostly that of connections
    // that have ended (one at a time, each nearly done as the next comes),
    // so its share says little about now, and counts decide.
    const bool allRecent = counts_[i] <= placed_[i] + placedBefore_[i];
    // Connections placed since the sample are not in the shares yet. Those
    // that already ended cost nothing more, so no more of them count than
    // the loop still holds.
    effective_[i] = (allRecent ? 0.0 : shares_[i]) + kPlacedShare * std::min(placed_[i], counts_[i]);
  }
  const std::size_t chosen = chooseLoop(effective_, counts_, here);
  ++placed_[chosen];
  return Lease(*loops_[chosen]);
}

namespace {

// Runs a loop until it is stopped. Nothing in the relay throws on purpose,
// and running out of memory ends the process before anything can throw;
// should a library call in a handler throw all the same, run() returns with
// its exception, and the loop is resumed, since an exception that left the thread would
// end the process through std::terminate, with every connection of every
// loop and a line on standard error that is not JSON.
void runUntilStopped(asio::io_context& ctx) {
  auto guard = asio::make_work_guard(ctx);
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (...) {
    }
  }
}

// Records the CPU clock of the thread `self` for placement.
void noteClock(std::atomic<bool>& running, clockid_t& clock, pthread_t self) {
  if (::pthread_getcpuclockid(self, &clock) == 0) running.store(true, std::memory_order_release);
}

}  // namespace

void EventLoops::keepFirst(std::size_t n) {
  std::lock_guard<std::mutex> hold(placing_);
  loops_.resize(n);
  sampledCpu_.resize(n);
  shares_.resize(n);
  counts_.resize(n);
  placed_.resize(n);
  placedBefore_.resize(n);
  effective_.resize(n);
}

void EventLoops::run() {
  threads_.reserve(loops_.size());
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    Loop* loop = loops_[i].get();
    std::thread thread;
    try {
      thread = std::thread([loop] { runUntilStopped(loop->context); });
    } catch (const std::system_error&) {
      // Fewer loops serve; none of those dropped holds anything yet.
      keepFirst(i);
      break;
    }
    threads_.push_back(std::move(thread));
    noteClock(loop->running, loop->cpuClock, threads_.back().native_handle());
  }
  noteClock(loops_.front()->running, loops_.front()->cpuClock, ::pthread_self());
  runUntilStopped(first());
}

void EventLoops::stop() {
  for (auto& l : loops_) l->context.stop();
}

}  // namespace korvel::net
