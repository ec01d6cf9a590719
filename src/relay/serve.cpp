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
// their descriptors out of their pollers (net::Loop::SideAccepting).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "net/event.hpp"
#include "net/loop.hpp"
#include "relay/connection.hpp"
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
  net::Loop& accepting = loops.at(here);
  accepting.acceptsOn(listener.native_handle());
  struct NoLongerAccepting {
    net::Loop& loop;
    ~NoLongerAccepting() { loop.acceptsOn(-1); }
  } noLonger{accepting};

  // Starts a connection on the loop placement chooses.
  auto start = [this, &loops, protocol, here](net::tcp::socket client) {
    net::EventLoops::Lease place = loops.place(here);
    std::optional<net::tcp::socket> served = onLoop(std::move(client), place.loop(), protocol);
    if (!served) return;
    auto connection = std::make_unique<Connection>(*this, place.loop(), std::move(*served));
    net::awaitable<void> task = connection->handle();
    spawnConnection(std::move(task), std::move(place), std::move(connection));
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
// that loop went quiet for EventLoops::kBusyFor (until then its accept waits on: one
// wake-up of this loop too, each time the first goes quiet). It closes its
// descriptor of the listening socket as it ends.
net::awaitable<void> sideAccepting(const relay& r, net::EventLoops& loops, std::size_t here) {
  net::Loop::SideAccepting& side = loops.at(here).side();
  auto busy = [&] { return !side.stopping && loops.firstLoopBusyNow(); };
  while (!side.stopping) {
    if (!side.armed.load(std::memory_order_acquire)) {
      co_await side.rest.async_wait(net::nothrow);
      continue;
    }
    std::error_code ec;
    side.acceptor.assign(side.protocol, side.fd, ec);
    if (ec) {
      // The accepting loop goes on accepting alone.
      side.armed.store(false, std::memory_order_release);
      continue;
    }
    side.fd = -1;
    Status accepted = co_await r.acceptOn(side.acceptor, side.pause, loops, here, busy);
    side.fd = side.acceptor.release(ec);
    side.armed.store(false, std::memory_order_release);
    // A failure of the socket is met on the accepting loop too, on the same
    // socket, and that one ends serve.
    if (!accepted || ec) break;
  }
  std::error_code ignored;
  side.acceptor.close(ignored);
  if (side.fd >= 0) ::close(std::exchange(side.fd, -1));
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
  std::size_t sides = 1;  // the loops that accept: the first, and those with a descriptor
  for (; sides < loops.size(); ++sides) {
    const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    net::Loop::SideAccepting& side = loops.at(sides).side();
    side.protocol = protocol;
    side.fd = fd;
    side.stopping = false;
    side.armed.store(false);
  }

  // Each side loop's task ends on its own loop, and then this loop hears of it.
  std::size_t running = sides - 1;
  net::Event allEnded;
  const auto home = listener.get_executor();
  for (std::size_t i = 1; i < sides; ++i) {
    asio::co_spawn(loops.at(i), sideAccepting(*this, loops, i),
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
    loops.armSidesWhenBusy(true);
    struct Disarm {
      net::EventLoops& loops;
      ~Disarm() { loops.armSidesWhenBusy(false); }
    } disarm{loops};
    asio::steady_timer pause(listener.get_executor());
    status = co_await acceptOn(listener, pause, loops, 0, [] { return true; });
  }

  // The others end too, each on its own loop, before serve does: once it
  // has returned, no descriptor of the socket is left open. Each ends as
  // soon as its loop runs the request.
  for (std::size_t i = 1; i < sides; ++i) {
    net::Loop& side = loops.at(i);
    asio::post(side, [&side] {
      net::Loop::SideAccepting& s = side.side();
      s.stopping = true;
      std::error_code ignored;
      s.rest.cancel();
      s.acceptor.cancel(ignored);
      s.pause.cancel();
    });
  }
  while (running > 0 && !allEnded.fired()) co_await allEnded.wait();
  co_return status;
}

}  // namespace korvel
