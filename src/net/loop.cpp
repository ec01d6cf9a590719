// The event loops: each Loop's own machinery (turns, the hang-up sweep, the
// look at its listening socket), and the set of them (EventLoops: their
// threads and the placement of connections).
#include "net/loop.hpp"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "net/event.hpp"
#include "net/event_loops.hpp"
#include "net/h2_session.hpp"

namespace korvel::net {

namespace {

// The peer has sent its FIN or a reset. Data still waiting to be read does
// not hide either.
bool hungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

Loop::Loop(std::size_t index) : asio::io_context(1), index_(index) {}

Loop::~Loop() {
  // The tasks still waiting here are destroyed now, while the lists they
  // leave and the pools they give back to are still there (the members go
  // only after this body). Those parked in givenTurns_ are never resumed.
  shutdown();
  if (side_.fd >= 0) ::close(side_.fd);
}

bool Loop::connectionWaiting() const {
  if (listenFd_ < 0) return false;
  pollfd p{listenFd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

void Loop::giveTurn(std::coroutine_handle<> task) {
  // A transfer of the first loop that gives its turn makes it busy: the
  // other loops then accept too.
  if (group_ && index_ == 0) group_->firstLoopBusy();
  givenTurns_.push_back(task);
  if (turnArmed_) return;
  turnArmed_ = true;
  turnTimer_.expires_at(Clock::time_point::min());
  turnTimer_.async_wait([this](std::error_code) { resumeGivenTurns(); });
}

void Loop::resumeGivenTurns() {
  turnArmed_ = false;
  // Those that give their turn again while these run wait for the next look.
  resuming_.swap(givenTurns_);
  for (std::coroutine_handle<> task : resuming_) task.resume();
  resuming_.clear();
}

ClientGoneWatch::ClientGoneWatch(Loop& loop, Stream& gateway, Stream& client)
    : loop_(loop), gateway_(&gateway), client_(client) {
  loop.addWatch(*this);
}

ClientGoneWatch::ClientGoneWatch(Loop& loop, Stream& client, Event& told)
    : loop_(loop), gateway_(nullptr), client_(client), told_(&told) {
  loop.addWatch(*this);
}

h2::Sessions& Loop::h2() {
  if (!h2_) h2_ = std::make_unique<h2::Sessions>(*this);
  return *h2_;
}

void Loop::addWatch(ClientGoneWatch& w) {
  w.next_ = watches_;
  w.prev_ = nullptr;
  if (watches_) watches_->prev_ = &w;
  watches_ = &w;
  w.listed_ = true;
  if (!sweepArmed_) armSweep();
}

void Loop::armSweep() {
  sweepArmed_ = true;
  sweepTimer_.expires_after(kHangUpCheck);
  sweepTimer_.async_wait([this](std::error_code) { sweepHangUps(); });
}

void Loop::removeWatch(ClientGoneWatch& w) {
  if (!w.listed_) return;
  if (w.prev_) w.prev_->next_ = w.next_;
  if (w.next_) w.next_->prev_ = w.prev_;
  if (watches_ == &w) watches_ = w.next_;
  w.prev_ = w.next_ = nullptr;
  w.listed_ = false;
}

void Loop::sweepHangUps() {
  sweepArmed_ = false;
  for (ClientGoneWatch* w = watches_; w;) {
    ClientGoneWatch* next = w->next_;
    if (hungUp(w->client_.fd())) {
      // Stopping only posts the completions of what waits on the streams,
      // so no watch is destroyed while this loop runs.
      removeWatch(*w);
      w->peerGone_ = true;
      if (w->gateway_) w->gateway_->stop();
      w->client_.stop();
      if (w->told_) w->told_->notify();
    }
    w = next;
  }
  if (watches_) armSweep();
}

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
    // Each loop sets up its poller as it is made (its timers need an epoll
    // set, a wake-up event and a timer descriptor) instead of on its first
    // connection, so every descriptor a resting relay holds is there from
    // the start, and a poller that cannot be made fails here, as a value,
    // rather than as an exception in the middle of serving. Asio throws for
    // it and has closed what it had made by then.
    try {
      loops_.push_back(std::make_unique<Loop>(i));
    } catch (const std::system_error& e) {
      setUpError_ = Error{"event loop: " + systemText(e.code().value())};
      break;
    }
    loops_.back()->group_ = this;
  }
  count = static_cast<unsigned>(loops_.size());
  counts_.assign(count, 0);
  effective_.assign(count, 0.0);
  clock_.now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
  };
  clock_.cpu = [this](std::size_t i) { return cpuTime(i); };
}

EventLoops::~EventLoops() {
  stop();
  for (auto& l : loops_) {
    if (l->thread_.joinable()) l->thread_.join();
  }
}

std::chrono::nanoseconds EventLoops::cpuTime(std::size_t i) const {
  const Loop& l = *loops_[i];
  if (!l.running_.load(std::memory_order_acquire)) return std::chrono::nanoseconds{0};
  timespec ts{};
  // Fails only once the thread has ended; its loop then takes nothing more.
  if (::clock_gettime(l.cpuClock_, &ts) != 0) return std::chrono::nanoseconds{0};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void EventLoops::setLoadClock(LoadClock clock) {
  std::lock_guard<std::mutex> hold(placing_);
  clock_ = std::move(clock);
  sampled_ = false;
  for (auto& l : loops_) l->share_ = 0;
}

void EventLoops::sampleLoads() {
  const std::chrono::nanoseconds now = clock_.now();
  if (sampled_ && now - sampledAt_ < kSampleEvery) return;
  const double span = static_cast<double>((now - sampledAt_).count());
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    Loop& l = *loops_[i];
    const std::chrono::nanoseconds cpu = clock_.cpu(i);
    if (sampled_ && span > 0) {
      l.share_ = std::clamp(static_cast<double>((cpu - l.sampledCpu_).count()) / span, 0.0, 1.0);
    }
    l.sampledCpu_ = cpu;
    l.placedBefore_ = std::exchange(l.placed_, 0u);
  }
  sampledAt_ = now;
  sampled_ = true;
}

EventLoops::Lease EventLoops::place(std::size_t here) {
  std::lock_guard<std::mutex> hold(placing_);
  sampleLoads();
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    const Loop& l = *loops_[i];
    counts_[i] = l.connections_.load(std::memory_order_relaxed);
    // A loop none of whose connections is older than the span its share
    // was measured over: the work measured was mostly that of connections
    // that have ended (one at a time, each nearly done as the next comes),
    // so its share says little about now, and counts decide.
    const bool allRecent = counts_[i] <= l.placed_ + l.placedBefore_;
    // Connections placed since the sample are not in the shares yet. Those
    // that already ended cost nothing more, so no more of them count than
    // the loop still holds.
    effective_[i] = (allRecent ? 0.0 : l.share_) + kPlacedShare * std::min(l.placed_, counts_[i]);
  }
  const std::size_t chosen = chooseLoop(effective_, counts_, here);
  ++loops_[chosen]->placed_;
  return Lease(*loops_[chosen]);
}

void EventLoops::firstLoopBusy() {
  if (!armSides_) return;
  busyAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  // An idle loop is woken at once for a new connection instead of it
  // waiting for this thread.
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    Loop* l = loops_[i].get();
    std::atomic<bool>& armed = l->side_.armed;
    if (armed.load(std::memory_order_relaxed) || armed.exchange(true, std::memory_order_acq_rel)) continue;
    asio::post(*l, [l] { l->side_.rest.cancel(); });
  }
}

bool EventLoops::firstLoopBusyNow() const {
  return Clock::now().time_since_epoch().count() - busyAt_.load(std::memory_order_relaxed) <
         Clock::duration(kBusyFor).count();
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
  counts_.resize(n);
  effective_.resize(n);
}

void EventLoops::run() {
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    Loop* loop = loops_[i].get();
    try {
      loop->thread_ = std::thread([loop] { runUntilStopped(*loop); });
    } catch (const std::system_error&) {
      // Fewer loops serve; none of those dropped holds anything yet.
      keepFirst(i);
      break;
    }
    noteClock(loop->running_, loop->cpuClock_, loop->thread_.native_handle());
  }
  noteClock(loops_.front()->running_, loops_.front()->cpuClock_, ::pthread_self());
  runUntilStopped(first());
}

void EventLoops::stop() {
  for (auto& l : loops_) l->stop();
}

}  // namespace korvel::net
