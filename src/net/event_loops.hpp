// The relay's event loops (net/loop.hpp), their threads, and where each new
// connection goes. How many there are is the caller's choice (count); a
// connection lives on the loop it was placed on for its whole life.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "net/asio.hpp"
#include "net/loop.hpp"
#include "util/result.hpp"

namespace korvel::net {

// Loads within this share of a core of the least loaded loop count as equal
// when placing: a loop's share wobbles by about that much from one few
// milliseconds to the next with the same work, and connection counts then
// decide.
inline constexpr double kCloseLoad = 0.15;

// The loop for a new connection, given each loop's recent share of a core
// (0 idle, 1 a whole core) and its connection count: among the loops whose
// share is within kCloseLoad of the smallest, the one with the fewest
// connections, and of those the first; but `here`, the loop that accepted
// it, keeps the connection unless another holds two fewer. So connections
// that come one at a time (the one before still ending as the next comes)
// never cross threads, while a burst still spreads: each connection placed
// raises its loop's count. Together with passing over the shares of loops
// whose connections are all new (place()), against plain ties to the
// accepting loop (7 rounds, paired): one at a time, 1.07 the set-ups a
// second and p50 0.86; short tunnels next to 4 downloads, p99 0.76 (TLS
// 0.67); next to one, p50 1.37 (0.9 -> 1.4 ms, noisy: 0.82-2.33). That
// last cost, of a download that came first running on the accepting loop,
// is met by the other loops accepting too while it is busy (serve).
std::size_t chooseLoop(std::span<const double> shares, std::span<const unsigned> counts,
                       std::size_t here = 0);

// How many CPUs the calling thread may run on (at least one).
unsigned usableCpus();

// The loops a relay runs unless told otherwise: one per usable CPU, but no
// more than two. One browser's traffic keeps no more than two busy, and
// every loop costs a thread, descriptors and caches of its own for as long
// as the relay runs: idle on 15 CPUs, the relay had 4 threads, 11
// descriptors and 1.4 MiB of private dirty memory with two, against 17, 63
// and 3.1 MiB with one loop per CPU.
inline constexpr unsigned kDefaultLoops = 2;
unsigned defaultLoopCount();

// The descriptors a loop holds for as long as the relay runs: its poller,
// its wake-up event and its timer, and, for every loop but the first, a
// descriptor of its own for the listening socket (serve).
inline constexpr long kDescriptorsPerLoop = 4;

// Of `wanted` loops, how many to run when the process may open `spare`
// more descriptors: as many as take no more than half of them, so that the
// other half is left for connections, and one at least (whose set-up may
// still fail).
unsigned loopsThatFit(unsigned wanted, long spare);

// How many more descriptors the process may open: its limit on open files
// less the descriptors it holds.
long spareDescriptors();

class EventLoops {
 public:
  // A connection's place on a loop, counted for as long as it is held.
  class Lease {
   public:
    Lease() = default;
    explicit Lease(Loop& loop) : loop_(&loop) { loop_->connections_.fetch_add(1, std::memory_order_relaxed); }
    Lease(Lease&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}
    Lease& operator=(Lease&& other) noexcept {
      std::swap(loop_, other.loop_);
      return *this;
    }
    ~Lease() {
      if (loop_) loop_->connections_.fetch_sub(1, std::memory_order_relaxed);
    }
    Loop& loop() const { return *loop_; }

   private:
    Loop* loop_ = nullptr;
  };

  // Where placement reads time: a monotonic clock, and the CPU time that
  // loop i's thread has used so far. By default the steady clock and each
  // loop thread's CPU clock; a test gives its own to be deterministic.
  struct LoadClock {
    std::function<std::chrono::nanoseconds()> now;
    std::function<std::chrono::nanoseconds(std::size_t)> cpu;
  };

  // Loads are sampled again only once the last sample is this old: the
  // shares are averages over at least this long, and reading the loops'
  // CPU clocks costs a system call per loop at most this often.
  static constexpr std::chrono::milliseconds kSampleEvery{5};
  // What a connection placed on a loop adds to that loop's share until the
  // next sample, while it lives: about what setting one up costs a loop
  // within a sampling interval (a few hundred microseconds of the 5 ms).
  // Without it, every connection of a burst within one interval went to the
  // loop that looked least loaded at its start, which then had all their
  // handshakes to do:
  // TLS set-ups 32 at a time ran at 0.71-0.89 of the rate of the placement
  // before.
  static constexpr double kPlacedShare = 0.05;

  // Up to count loops (one at least is tried), each with its poller set
  // up; fewer when setting one up fails, as it does once the process is out
  // of descriptors. None when not even the first could be set up: size() is
  // then 0, setUpError() says why, and nothing else may be used.
  explicit EventLoops(unsigned count);
  ~EventLoops();
  const Error& setUpError() const { return setUpError_; }

  // The loop that runs on the caller's thread in run().
  Loop& first() { return *loops_.front(); }
  std::size_t size() const { return loops_.size(); }
  Loop& at(std::size_t i) { return *loops_[i]; }
  // The connections that loop i holds a lease for now.
  unsigned connections(std::size_t i) const {
    return loops_[i]->connections_.load(std::memory_order_relaxed);
  }

  // The first loop counts as busy for this long after one of its transfers
  // last gave its turn.
  static constexpr Clock::duration kBusyFor = std::chrono::milliseconds(50);
  // While on, a transfer of the first loop that gives its turn arms the
  // other loops' accepting (Loop::SideAccepting) and wakes those that rest.
  // Set on the first loop's thread.
  void armSidesWhenBusy(bool on) { armSides_ = on; }
  // Whether a transfer of the first loop gave its turn within kBusyFor.
  // Safe from any thread.
  bool firstLoopBusyNow() const;

  // A place for a new connection: the loop with the smallest recent share
  // of a core, whatever keeps it busy (moving bytes, TLS handshakes, many
  // small requests); among loops about as loaded, the one with the fewest
  // connections; among those, `here`, the loop that accepted it, first
  // (chooseLoop). Each loop's share is the CPU time its thread used since
  // the last sample over the time since then, sampled again when that is
  // older than kSampleEvery, so the copy loop reports nothing and placement
  // still sees every kind of work.
  // After a quiet spell the first share is the average over that spell;
  // the ones after it are fresh. Safe from any thread.
  Lease place(std::size_t here = 0);

  // The CPU time loop i's thread has used so far; zero before run() starts it.
  std::chrono::nanoseconds cpuTime(std::size_t i) const;
  // Replaces the clocks placement reads (tests).
  void setLoadClock(LoadClock clock);

  // Runs every loop: the others on threads of their own, the first on the
  // caller's. A loop whose thread cannot be started (the system's limit on
  // threads or processes) is dropped before anything runs on it, with the
  // loops after it, and size() says how many are left; call it before
  // anything is placed or started on a loop but the first.
  void run();
  void stop();

 private:
  friend class Loop;
  void sampleLoads();
  // From the first loop's giveTurn.
  void firstLoopBusy();
  // Drops every loop from the n-th on.
  void keepFirst(std::size_t n);

  std::vector<std::unique_ptr<Loop>> loops_;
  Error setUpError_;

  bool armSides_ = false;  // on the first loop's thread
  std::atomic<Clock::rep> busyAt_{0};

  // Placement's state, under placing_, beside each loop's own figures.
  std::mutex placing_;
  LoadClock clock_;
  bool sampled_ = false;
  std::chrono::nanoseconds sampledAt_{0};
  // What chooseLoop reads, filled anew on each placement.
  std::vector<unsigned> counts_;
  std::vector<double> effective_;  // shares plus the live ones of recent placements
};

}  // namespace korvel::net
