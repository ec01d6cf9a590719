// Ready connections to the gateway: TCP connected and, for an https gateway,
// the TLS handshake done and verified, with no byte of HTTP sent, kept so
// that a new tunnel spends only its CONNECT's own round trip.
//
// Each event loop keeps its own share, dials it on its own thread and hands
// it only to the connections it runs, so a socket or an SSL object never
// crosses threads and nothing here needs a lock on the data path. (Handing a
// connection to another loop, as accepting does, would save a few idle
// connections, but a request that finds its loop empty would then wait for
// a second thread, and the SSL object with it would have to be parked
// between two loops.) The count is split between the loops, so the gateway
// sees the configured number in all.
//
// A loop's pool runs only while requests come: the first request on any
// loop starts every loop's pool, and each empties itself once no request
// has come for a minute. It replaces a ready connection the gateway closes
// or sends anything on, and one older than the maximum age (made a little
// before, and closed once its replacement is ready), which drops below the
// age at which the gateway closes them when it does so sooner.
// A failed dial, a ready connection the gateway sends anything on, and one
// it closes within a second are failures: the next dial waits, from 1 s
// doubling up to 30 s, and until the backoff ends (a request takes a ready
// connection, or one lives to its maximum age) one connection at a time is
// on trial. So whatever the gateway does to idle connections, the refills
// cost a dial per backoff, not a dial per turn of the loop. No log line:
// a request that finds no ready connection dials and logs as it would
// without them.
//
// A refill waits while a request of its loop is on its way to the gateway
// (its connection's dialling and asking phases: from its ask for a
// connection to its open tunnel, or to its connected gateway when
// forwarded), for
// at most a second: dialled then, it would only queue beside those requests'
// own dials and exchanges, at a gateway or on a core that they keep busy.
// Against refilling at once (the same binary with the setting off as the
// baseline, paired): 32 TLS tunnels at a time, set-up p99 1.20 -> 1.03 and
// p50 1.20 -> 1.00 (15 rounds); one tunnel at a time, 1.03 -> 1.11 the
// tunnels a second (7 rounds).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "net/asio.hpp"
#include "net/event_loops.hpp"
#include "net/stream.hpp"

namespace korvel {

struct relay;

struct ReadyTimes {
  // Below common gateway idle limits (a minute and more for most proxies),
  // so that the gateway rarely closes one as it is taken.
  net::Clock::duration maxAge = std::chrono::seconds(20);
  // Without a request for this long, a pool closes its connections.
  net::Clock::duration unused = std::chrono::seconds(60);
};

class LoopPool;

// Keeps each loop's share in that loop's slot (net::Loop::ready()).
class ReadyPools {
 public:
  ReadyPools(unsigned count, ReadyTimes times) : count_(count), times_(times) {}
  ReadyPools(const ReadyPools&) = delete;
  ReadyPools& operator=(const ReadyPools&) = delete;

  unsigned count() const { return count_; }
  const ReadyTimes& times() const { return times_; }

  // Before serving: the relay that dials and the loops that share the count.
  void attach(const relay& r, net::EventLoops& loops);

  // On a connection's loop, as its request goes to the gateway: notes the
  // request, starts the pools that are not running, and takes one of this
  // loop's ready connections when asked to and one is there.
  std::optional<net::Stream> noteRequest(net::Loop& loop, bool take);

  // Counts one request of loop as on its way to the gateway, from
  // askingBegins to askingEnds (the connection's phases dialling and
  // asking): this loop's refills wait until none is left (or a second has
  // passed).
  static void askingBegins(net::Loop& loop) { ++loop.ready().asking; }
  static void askingEnds(net::Loop& loop);

 private:
  friend class LoopPool;
  void start(net::Loop& loop);
  net::Clock::time_point lastRequest() const {
    return net::Clock::time_point(net::Clock::duration(lastRequest_.load(std::memory_order_relaxed)));
  }

  const unsigned count_;
  const ReadyTimes times_;
  const relay* relay_ = nullptr;
  std::vector<net::Loop*> loops_;
  std::atomic<net::Clock::rep> lastRequest_{0};
};

}  // namespace korvel
