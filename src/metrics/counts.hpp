// What one event loop counts for the metrics endpoint. Each loop owns one
// Counts and is the only writer of it; a scrape, on any thread, reads every
// loop's and sums them. A count is a relaxed load and store by its one
// writer, not a read-modify-write: on x86 that is a plain add to memory,
// with no lock prefix, so counting costs next to nothing on the data path.
// A reader may see a count a moment late, never torn.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvel::metrics {

class Counter {
 public:
  void add(std::uint64_t n = 1) {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// Goes up and down on one loop: a connection is counted in and out on the
// loop that runs it, so each loop's value is its own live count.
class Gauge {
 public:
  void add(std::int64_t n) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::int64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

// Bucket bounds, in seconds, for times that a loopback gateway answers in
// well under a millisecond and a distant one in a few hundred, up to the 15 s
// deadline of a dial.
inline constexpr std::array<double, 16> kTimeBounds{
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 15};

class Histogram {
 public:
  static constexpr std::size_t kBuckets = kTimeBounds.size() + 1;  // the last for what is above every bound

  void observe(std::chrono::nanoseconds took) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::size_t i = 0;
    while (i < kTimeBounds.size() && seconds > kTimeBounds[i]) ++i;
    counts_[i].add();
    nanos_.add(static_cast<std::uint64_t>(took.count() < 0 ? 0 : took.count()));
  }
  std::uint64_t count(std::size_t bucket) const { return counts_[bucket].value(); }
  std::uint64_t sumNanos() const { return nanos_.value(); }

 private:
  std::array<Counter, kBuckets> counts_;
  Counter nanos_;
};

// How one request ended, by mode: one row of the requests family each.
enum class Request : std::uint8_t {
  tunnelOpened,
  tunnelRefused4xx,
  tunnelRefused5xx,
  tunnelRefusedOther,
  tunnelTokenUnavailable,
  tunnelGatewayUnreachable,
  tunnelBadResponse,
  forwarded,
  forwardTokenUnavailable,
  forwardGatewayUnreachable,
  forwardWriteFailed,
  originForm,
  trace,
  unreadableHead,
};
inline constexpr std::size_t kRequestRows = static_cast<std::size_t>(Request::unreadableHead) + 1;

// The row of a gateway's refusal of a tunnel, by its status.
Request refusalRow(int status);

// The labels of a row: mode ("tunnel", "forward", or "none" for a request
// refused before it had one), outcome, and the status class of a refusal
// (empty for every other row).
struct RequestLabels {
  std::string_view mode;
  std::string_view outcome;
  std::string_view statusClass;
};
RequestLabels requestLabels(Request row);

enum class Dial : std::uint8_t { ok, failed };
enum class Handshake : std::uint8_t { full, resumed };
enum class Ready : std::uint8_t { taken, missed, discarded };

struct Counts {
  Counter accepted;  // client connections
  std::array<Counter, kRequestRows> requests;
  Gauge tunnelsOpen;
  Gauge forwardsInProgress;
  Gauge h2Sessions;                   // HTTP/2 connections to the gateway
  Counter bytesToGateway;             // what clients sent, passed on
  Counter bytesToClient;              // what the gateway sent, passed on
  std::array<Counter, 2> dials;       // by Dial
  std::array<Counter, 2> handshakes;  // by Handshake
  std::array<Counter, 3> ready;       // by Ready
  Histogram answer;                   // from accept to the gateway's first answer
  Histogram dial;                     // a dial of the gateway, TLS included

  void request(Request row) { requests[static_cast<std::size_t>(row)].add(); }
  void dialed(Dial result) { dials[static_cast<std::size_t>(result)].add(); }
  void handshake(Handshake kind) { handshakes[static_cast<std::size_t>(kind)].add(); }
  void readyConnection(Ready what) { ready[static_cast<std::size_t>(what)].add(); }
};

}  // namespace korvel::metrics
