// One event loop and everything its connections share. A connection lives
// on the loop it was placed on for its whole life, so nothing here needs a
// lock on the data path: what other threads touch is atomic and says so.
// Everything a connection of the loop uses from the loop is reached through
// the Loop it is handed (Loop&), never through the thread it runs on.
//
// A Loop is its io_context, together with:
// - its thread (started by EventLoops::run);
// - its turns: the transfers that gave their turn, and the counts that make
//   turns short (connections being set up, a connection waiting to be
//   accepted on the socket the loop accepts on);
// - its accepting: for a loop other than the first, its own descriptor of
//   the listening socket and whether it is asked to accept (relay/serve.cpp);
// - its hang-up sweep: the clients watched for a hang-up, and the timer
//   that looks at them;
// - its pipe pool for splice(2);
// - its TLS session stash, for resuming handshakes with the gateway;
// - its slot for ready connections to the gateway (relay/ready_pool.hpp);
// - its placement figures (EventLoops::place): its connections, and its
//   thread's CPU time as last sampled;
// - its counts for the metrics endpoint (metrics/counts.hpp).
//
// Fair turns. A transfer that keeps finding data would otherwise never give
// its loop back, and every other connection on that loop (a page's short
// requests next to a download) would wait behind it. So a transfer moves at
// most a turn's worth of bytes between two waits, then gives its turn. Every
// direction, plain or TLS, counts its turns here. Two things keep a
// connection that is being set up ahead of bulk turns:
// - a transfer that gave its turn resumes only after the operations that the
//   loop's next look at its sockets finds ready, not before them;
// - while a connection of the loop is being set up (from accept until its
//   tunnel is open, or in forward mode its gateway connected: the phases of
//   relay/connection.hpp), or waits to be accepted on it, turns are short.
// Together they bought, with the benchmark's fairness rows (short tunnels
// opened one at a time next to bulk ones, 7 rounds, against the same relay
// with a plain post and 2 MiB turns throughout): next to 4 bulk tunnels,
// set-up p50 4.45 -> 0.46 ms and p99 62.9 -> 13.0 ms; next to 1, p50 0.34 ->
// 0.37 ms, within noise.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "metrics/counts.hpp"
#include "net/asio.hpp"
#include "net/pipe_pool.hpp"
#include "net/stream.hpp"
#include "net/tls.hpp"

namespace korvel::net {

class EventLoops;
class ClientGoneWatch;
class Event;
namespace h2 {
class Sessions;
}

// About two milliseconds of splicing at loopback speed, and more than a
// whole 1 MiB reply, so that replies of that size never give a turn. With
// 512 KiB they gave one or two each, which cost about 5 % of 1 MiB GETs
// (4 at a time).
inline constexpr std::uint64_t kTurnBytes = 2 * 1024 * 1024;
// The turn while a connection of the loop is being set up: a tenth of a
// millisecond or so, so that each step of the set-up waits about that long
// per transfer on its loop at most.
inline constexpr std::uint64_t kSetUpTurnBytes = 128 * 1024;

// How often the clients being watched for a hang-up are looked at. Asio's
// reactor cannot wait for a peer's hang-up alone, and waiting for
// readability would also fire for data that must stay unread (the start of
// a tunnel, a pipelined request).
inline constexpr auto kHangUpCheck = std::chrono::milliseconds(250);

// A loop's ready connections to the gateway, as relay/ready_pool.cpp keeps
// them: what a connection of the loop takes one from, and what hears when
// the last of the loop's requests on their way to the gateway got there.
class ReadyConnections {
 public:
  virtual std::optional<Stream> take() = 0;
  virtual void quiet() = 0;

 protected:
  ~ReadyConnections() = default;
};

class Loop : public asio::io_context {
 public:
  // index: the loop's place among its EventLoops (0 for the first).
  explicit Loop(std::size_t index = 0);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Destroys what still waits on the loop while every part of the loop is
  // still there: the tasks it frees leave lists and give back pipes.
  ~Loop();

  std::size_t index() const { return index_; }

  // --- Turns.

  // True once a transfer should end its turn early: a connection of this
  // loop is being set up, or one waits to be accepted on it.
  bool shortTurns() const { return settingUp_ > 0 || connectionWaiting(); }
  // Resumes task on this loop once it has looked at its sockets again and
  // run what it found ready. Called on this loop's thread.
  void giveTurn(std::coroutine_handle<> task);

  // Connections of this loop being set up (their phases before open):
  // turns are short while there are any.
  unsigned settingUp() const { return settingUp_; }
  void setUpBegins() { ++settingUp_; }
  void setUpEnds() { --settingUp_; }

  // The listening socket this loop accepts on, for as long as it does (-1
  // when it does not): a connection waiting there is a set-up too, and the
  // loop's transfers end their turns early for it. Against 2 MiB turns for
  // accepting as well (7 rounds, paired): short tunnels next to one
  // download, set-up p50 1.49 -> 0.68 ms (TLS gateway 3.6 -> 1.8 ms), p99
  // 0.87 of before; downloads alone (down-1, get-1m-4, tls-down-1)
  // 0.99-1.01, within noise.
  void acceptsOn(int listenFd) { listenFd_ = listenFd; }
  // Whether a connection waits to be accepted on this loop.
  bool connectionWaiting() const;

  // --- Accepting on a loop other than the first (relay/serve.cpp): it
  // rests until armed, then accepts while the first loop is busy.
  //
  // While it rests, its descriptor is not in its loop's poller at all: there
  // it would wake that loop's thread for every connection, even with no
  // accept waiting, and an idle relay would wake two threads per connection
  // where one does the work. That cost one connection at a time 10-13 % of
  // the set-ups a second (7 rounds, paired, twice).
  struct SideAccepting {
    explicit SideAccepting(asio::io_context& loop)
        : acceptor(loop), pause(loop), rest(loop, Clock::time_point::max()) {}
    tcp::acceptor acceptor;    // holds the descriptor while it accepts
    asio::steady_timer pause;  // waits out a shortage of descriptors
    asio::steady_timer rest;   // its wait while it rests, cancelled to arm it
    tcp protocol = tcp::v4();
    int fd = -1;                     // the descriptor while it rests, else -1
    std::atomic<bool> armed{false};  // asked to accept (set from the first loop)
    bool stopping = false;           // asked to end, on its own loop
  };
  SideAccepting& side() { return side_; }

  // --- What connections of this loop share.

  PipePool& pipes() { return pipes_; }
  SessionStash& sessions() { return sessions_; }
  // Its HTTP/2 sessions to the gateway (net/h2_session.hpp), made at the
  // first tunnel that asks for them.
  h2::Sessions& h2();

  // This loop's share of the ready connections (relay/ready_pool.hpp).
  struct ReadySlot {
    unsigned share = 0;                // how many this loop keeps
    std::atomic<bool> running{false};  // its pool runs; set from any loop
    ReadyConnections* pool = nullptr;  // while it runs; on this loop only
    unsigned asking = 0;               // requests on their way to the gateway; on this loop only
  };
  ReadySlot& ready() { return ready_; }

  // What this loop counts for the metrics endpoint; written on this loop
  // only, read by a scrape from any thread.
  metrics::Counts& counts() { return counts_; }
  const metrics::Counts& counts() const { return counts_; }

 private:
  friend class EventLoops;
  friend class ClientGoneWatch;

  void resumeGivenTurns();
  void addWatch(ClientGoneWatch& w);
  void removeWatch(ClientGoneWatch& w);
  void armSweep();
  void sweepHangUps();

  const std::size_t index_;
  EventLoops* group_ = nullptr;  // the loops this one is among, when it is

  // Turns: those given, and those being resumed now.
  std::vector<std::coroutine_handle<>> givenTurns_;
  std::vector<std::coroutine_handle<>> resuming_;
  bool turnArmed_ = false;
  unsigned settingUp_ = 0;
  int listenFd_ = -1;

  // The hang-up sweep: the watches of this loop.
  ClientGoneWatch* watches_ = nullptr;
  bool sweepArmed_ = false;

  PipePool pipes_;
  SessionStash sessions_;
  std::unique_ptr<h2::Sessions> h2_;
  ReadySlot ready_;
  metrics::Counts counts_;

  // Placement (EventLoops::place). connections is read from any thread;
  // the sampled figures are EventLoops' own, under its lock.
  std::atomic<unsigned> connections_{0};
  std::atomic<bool> running_{false};  // cpuClock_ is set
  clockid_t cpuClock_{};
  std::chrono::nanoseconds sampledCpu_{0};
  double share_ = 0;
  unsigned placed_ = 0;        // connections placed since the sample
  unsigned placedBefore_ = 0;  // and in the span before it

  // A timer that is due at once: a due timer's handler is queued after the
  // socket operations found ready in the same look at the poller (Asio's
  // reactor takes the ready descriptors first, then the due timers), so
  // those run first. A plain post would queue the transfer ahead of them.
  asio::steady_timer turnTimer_{*this};
  asio::steady_timer sweepTimer_{*this};
  SideAccepting side_{*this};

  std::thread thread_;
};

// Counts what a transfer moved since it last waited or gave its turn.
class Turn {
 public:
  // True once the caller should give its turn (and then call restart): a
  // whole turn is moved (moved is the transfer's running total), or a short
  // one while a connection of the loop is being set up or waits to be
  // accepted. Those are looked at once per short turn's worth of bytes, so
  // a loop that accepts pays one poll() per 128 KiB for it.
  bool spent(const Loop& loop, std::uint64_t moved) {
    const std::uint64_t since = moved - start_;
    if (since >= kTurnBytes) return true;
    if (since < lookAt_) return false;
    lookAt_ = since + kSetUpTurnBytes;
    return loop.shortTurns();
  }
  void restart(std::uint64_t moved) {
    start_ = moved;
    lookAt_ = kSetUpTurnBytes;
  }

 private:
  std::uint64_t start_ = 0;
  std::uint64_t lookAt_ = kSetUpTurnBytes;
};

// Notices a client that has gone while the relay waits on the gateway: it
// watches the client's socket and, once its peer has closed or reset the
// connection, stops both of the connection's streams (shut down, waits
// cancelled; the owner still closes them), so that whatever waits on either
// (now or later) ends at once instead of for as long as the gateway holds
// its side or the client keeps its half open. The client's socket is never
// read from. This is not a deadline: a client that stays is waited for as
// long as the gateway takes.
//
// A client that has only half-closed looks the same from here, so the watch
// lasts only while the gateway is silent: its user ends it at the gateway's
// first byte. From then on the client gets whatever the gateway sends, and
// a client that has really gone is found by the write that fails.
//
// Every watch of one loop is looked at by one timer of that loop, in one
// sweep; a watch itself only joins and leaves the loop's list. So a short
// connection, whose gateway answers long before the first sweep, pays for no
// timer, allocation or system call of its own. A watch is made and ended on
// the loop it names, which runs its connection.
class ClientGoneWatch {
 public:
  ClientGoneWatch(Loop& loop, Stream& gateway, Stream& client);
  // For a gateway side that is not a connection of its own (a stream of an
  // HTTP/2 session): the client is stopped and told notified instead.
  ClientGoneWatch(Loop& loop, Stream& client, Event& told);
  ClientGoneWatch(const ClientGoneWatch&) = delete;
  ClientGoneWatch& operator=(const ClientGoneWatch&) = delete;
  // Stops watching; the streams are left as they are.
  ~ClientGoneWatch() { end(); }
  // Stops watching before the destructor does, once the gateway has
  // answered. peerGone() keeps what it said until then.
  void end() { loop_.removeWatch(*this); }
  // The client closed or reset its connection (and both streams were stopped).
  bool peerGone() const { return peerGone_; }

 private:
  friend class Loop;
  Loop& loop_;
  Stream* gateway_;
  Stream& client_;
  Event* told_ = nullptr;
  bool peerGone_ = false;
  bool listed_ = false;
  ClientGoneWatch* prev_ = nullptr;  // the loop's list of watches
  ClientGoneWatch* next_ = nullptr;
};

}  // namespace korvel::net
