// The accept loop. The first event loop accepts, with Asio's own accept,
// and hands each connection to the loop that placement chooses
// (EventLoops::place: the least loaded loop by recent CPU share, then the
// fewest connections, the accepting loop keeping near-ties), where it lives
// in a task of its own; there is no limit on how many run at once.
//
// While the first loop is busy moving bytes (one of its transfers gave its
// turn in the last 50 ms), the other loops accept too, each on a descriptor
// of its own for the same socket: an idle one is woken by the kernel at
// once, where the connection would otherwise wait for the busy thread to
// come round to its poller, often behind the gateway and the client on a
// small machine. Against the first loop alone accepting (7 rounds, paired):
// short tunnels one at a time next to one download, set-up p50 0.40 (1.18
// -> 0.36 ms) and p99 0.60; next to four, p50 0.19 (4.1 -> 0.77 ms) and p99
// 0.53; next to a download with a short tunnel every 2 ms, p50 0.61 and the
// download's MiB/s 1.11; one at a time on an idle relay, 0.97 the set-ups a
// second (within noise). The side loops rest while the first is idle, with
// their descriptors out of their pollers (SideAccept).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "net/event.hpp"
#include "net/turns.hpp"
#include "relay/relay.hpp"
#include "relay/task_end.hpp"

namespace korvel {

namespace {

// Asio reports socket errors in a system category of its own, not in the
// standard library's, so an errno value is recognised in either.
bool isSystemError(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == asio::system_category();
}

// Running out of descriptors or memory is a passing condition under a burst
// of connections. Ending the process for it would drop every open tunnel,
// so we wait a little and accept again.
bool isResourceShortage(const std::error_code& ec) {
  int v = ec.value();
  return isSystemError(ec) && (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

bool isRetryable(const std::error_code& ec) {
  int v = ec.value();
  return isSystemError(ec) && (v == ECONNABORTED || v == EINTR || v == EAGAIN);
}

bool isClosedListener(const std::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         (isSystemError(ec) && ec.value() == EBADF);
}

// Moves a connection accepted on the first loop onto the loop it was placed
// on; no socket when the descriptor could not move between pollers, and
// the connection is lost.
std::optional<net::tcp::socket> onLoop(net::tcp::socket client, asio::io_context& loop, net::tcp protocol) {
  if (&client.get_executor().context() == &loop) return client;
  std::error_code ec;
  const int fd = client.release(ec);
  if (ec) return std::nullopt;
  net::tcp::socket moved(loop);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return moved;
}

// The most connections taken at once after an asynchronous accept.
constexpr int kAcceptRound = 32;

// A loop that accepts for the accepting loop while that one is busy: its
// own descriptor of the listening socket, its pause after a shortage, and
// its wait while it rests. Asked to accept (`armed`) from the accepting
// loop; asked to end (`stopping`, its waits cancelled) on its own loop.
//
// While it rests, its descriptor is not in its loop's poller at all: there
// it would wake that loop's thread for every connection, even with no
// accept waiting, and an idle relay would wake two threads per connection
// where one does the work. That cost one connection at a time 10-13 % of
// the set-ups a second (7 rounds, paired, twice).
struct SideAccept {
  SideAccept(asio::io_context& loop, net::tcp protocol, int fd)
      : acceptor(loop), pause(loop), rest(loop, net::Clock::time_point::max()), protocol(protocol), fd(fd) {}
  SideAccept(const SideAccept&) = delete;
  SideAccept& operator=(const SideAccept&) = delete;
  ~SideAccept() {
    if (fd >= 0) ::close(fd);
  }
  net::tcp::acceptor acceptor;  // holds the descriptor while armed
  asio::steady_timer pause;
  asio::steady_timer rest;
  net::tcp protocol;
  int fd;  // the descriptor while resting, else -1
  std::atomic<bool> armed{false};
  bool stopping = false;
};

// The accepting loop counts as busy for this long after one of its
// transfers last gave its turn.
constexpr net::Clock::duration kBusyFor = std::chrono::milliseconds(50);

}  // namespace

net::awaitable<Status> relay::acceptOn(net::tcp::acceptor& listener, asio::steady_timer& pause,
                                       net::EventLoops& loops, std::size_t here,
                                       const std::function<bool()>& goOn) const {
  using namespace std::chrono_literals;
  std::error_code setup;
  listener.non_blocking(true, setup);
  if (setup) co_return Error{"listen: " + systemText(setup.value())};
  const auto protocol = listener.local_endpoint(setup).protocol();
  if (setup) co_return Error{"listen: " + systemText(setup.value())};

  // A connection waiting here must not wait for this loop's downloads to
  // finish their turns.
  net::AcceptingHere accepting(listener.native_handle());

  // Starts a connection on the loop placement chooses.
  auto start = [this, &loops, protocol, here](net::tcp::socket client) {
    net::EventLoops::Lease place = loops.place(here);
    std::optional<net::tcp::socket> served = onLoop(std::move(client), place.loop(), protocol);
    if (served) spawnConnection(handle(std::move(*served)), std::move(place));
  };
  auto backoff = 0ms;
  while (goOn()) {
    // Accepted onto this loop, then placed: the place is chosen when the
    // connection is there, with the loads and counts of that moment, not
    // those of when the wait began. A socket Asio accepts lacks the
    // close-on-exec flag; the relay starts no other program, so that costs
    // nothing. The wait has no end of its own: it lasts until the listener
    // is closed or the wait cancelled.
    net::tcp::socket client(listener.get_executor());
    auto [ec] = co_await listener.async_accept(client, net::nothrow);
    if (ec) {
      if (isClosedListener(ec)) co_return Ok{};
      if (isRetryable(ec)) continue;
      if (!isResourceShortage(ec)) {
        std::error_code ignored;
        auto local = listener.local_endpoint(ignored);
        co_return Error{"accept tcp " + local.address().to_string() + ":" + std::to_string(local.port()) +
                        ": " + systemText(ec.value())};
      }
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
      pause.expires_after(backoff);
      co_await pause.async_wait(net::nothrow);
      continue;
    }
    backoff = 0ms;
    start(std::move(client));
    // Then those already waiting, with Asio's accept that does not wait
    // (the listener is non-blocking): each asynchronous accept completes
    // only after a pass through the loop's queue, behind the loop's other
    // work, which under load would take one connection per pass: with 32
    // TLS tunnels set up at a time, tunnels per second were 0.7-0.8 of the
    // previous relay's (two runs on a busy two-core machine) that way, and
    // 0.78-1.03 with these rounds (two runs; the first as busy). Any error
    // here stops the round; the asynchronous accept meets it again and
    // deals with it above. Bounded, so that a flood of connections holds
    // the loop for well under a millisecond per round.
    for (int more = 0; more < kAcceptRound; ++more) {
      net::tcp::socket next(listener.get_executor());
      std::error_code nextError;
      listener.accept(next, nextError);
      if (nextError) break;
      start(std::move(next));
    }
  }
  co_return Ok{};
}

namespace {

// A side loop's task: it rests until armed, then accepts while the accepting
// loop is busy, and rests again once it has accepted a connection after
// that loop went quiet for kBusyFor (until then its accept waits on: one
// wake-up of this loop too, each time the first goes quiet).
net::awaitable<void> sideAccepting(const relay& r, std::shared_ptr<SideAccept> side, net::EventLoops& loops,
                                   std::size_t here, const std::atomic<net::Clock::rep>& busyAt) {
  auto busy = [&] {
    return !side->stopping &&
           net::Clock::now().time_since_epoch().count() - busyAt.load(std::memory_order_relaxed) <
               net::Clock::duration(kBusyFor).count();
  };
  while (!side->stopping) {
    if (!side->armed.load(std::memory_order_acquire)) {
      co_await side->rest.async_wait(net::nothrow);
      continue;
    }
    std::error_code ec;
    side->acceptor.assign(side->protocol, side->fd, ec);
    if (ec) {
      // The accepting loop goes on accepting alone.
      side->armed.store(false, std::memory_order_release);
      continue;
    }
    side->fd = -1;
    Status accepted = co_await r.acceptOn(side->acceptor, side->pause, loops, here, busy);
    side->fd = side->acceptor.release(ec);
    side->armed.store(false, std::memory_order_release);
    // A failure of the socket is met on the accepting loop too, on the same
    // socket, and that one ends serve.
    if (!accepted || ec) break;
  }
}

}  // namespace

net::awaitable<Status> relay::serve(net::tcp::acceptor& listener, net::EventLoops& loops) const {
  if (readyPools) readyPools->attach(*this, loops);
  std::error_code setup;
  const auto protocol = listener.local_endpoint(setup).protocol();
  if (setup) co_return Error{"listen: " + systemText(setup.value())};

  // The other loops' descriptors, all made before any loop accepts. Should
  // the descriptors run out first, the loops without one only serve what
  // they are handed: accepting beside the first loop is a help, and no
  // reason not to serve.
  std::vector<std::shared_ptr<SideAccept>> sides;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    sides.push_back(std::make_shared<SideAccept>(loops.at(i), protocol, fd));
  }

  // Each side loop's task holds its side until it ends, and then this loop
  // hears of it.
  std::atomic<net::Clock::rep> busyAt{0};
  std::size_t running = sides.size();
  net::Event allEnded;
  const auto home = listener.get_executor();
  for (std::size_t i = 0; i < sides.size(); ++i) {
    asio::co_spawn(loops.at(i + 1), sideAccepting(*this, sides[i], loops, i + 1, busyAt),
                   [home, &running, &allEnded](std::exception_ptr) {
                     asio::post(home, [&running, &allEnded] {
                       if (--running == 0) allEnded.notify();
                     });
                   });
  }

  Status status = Ok{};
  {
    // A transfer of this loop that gives its turn makes it busy: the side
    // loops then accept too, and an idle one is woken at once for a new
    // connection instead of it waiting for this thread.
    net::OnTurnGiven busy([&busyAt, &sides, &loops] {
      busyAt.store(net::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      for (std::size_t i = 0; i < sides.size(); ++i) {
        const std::shared_ptr<SideAccept>& side = sides[i];
        if (side->armed.load(std::memory_order_relaxed) ||
            side->armed.exchange(true, std::memory_order_acq_rel))
          continue;
        asio::post(loops.at(i + 1), [side] { side->rest.cancel(); });
      }
    });
    asio::steady_timer pause(listener.get_executor());
    status = co_await acceptOn(listener, pause, loops, 0, [] { return true; });
  }

  // The others end too, each on its own loop, before serve does: once it
  // has returned, no descriptor of the socket is left open. Each ends as
  // soon as its loop runs the request.
  for (std::size_t i = 0; i < sides.size(); ++i) {
    asio::post(loops.at(i + 1), [side = sides[i]] {
      side->stopping = true;
      side->rest.cancel();
      side->acceptor.cancel();
      side->pause.cancel();
    });
  }
  sides.clear();
  while (running > 0 && !allEnded.fired()) co_await allEnded.wait();
  co_return status;
}

}  // namespace korvel
