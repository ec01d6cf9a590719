// The accept loop. The first event loop alone accepts, with Asio's own
// accept, and hands each connection to the loop that placement chooses
// (EventLoops::place: the least loaded loop by recent CPU share, then the
// fewest connections), where it lives in a task of its own; there is no
// limit on how many run at once. One accepting loop means one thread woken
// per connection and no bookkeeping between loops over who accepts; the
// hand-off costs one wake-up of the chosen loop, which every connection
// placed away from its accepting loop paid before too.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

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

}  // namespace

net::awaitable<Status> relay::serve(net::tcp::acceptor& listener, net::EventLoops& loops) const {
  using namespace std::chrono_literals;
  std::error_code setup;
  listener.non_blocking(true, setup);
  if (setup) co_return Error{"listen: " + systemText(setup.value())};
  const auto protocol = listener.local_endpoint(setup).protocol();
  if (setup) co_return Error{"listen: " + systemText(setup.value())};

  if (readyPools) readyPools->attach(*this, loops);
  // This coroutine runs on the listener's loop: a connection waiting here
  // must not wait for that loop's downloads to finish their turns.
  net::AcceptingHere accepting(listener.native_handle());

  // Starts a connection on the loop placement chooses.
  auto start = [this, &loops, protocol](net::tcp::socket client) {
    net::EventLoops::Lease place = loops.place();
    std::optional<net::tcp::socket> served = onLoop(std::move(client), place.loop(), protocol);
    if (served) spawnConnection(handle(std::move(*served)), std::move(place));
  };
  auto backoff = 0ms;
  asio::steady_timer pause(listener.get_executor());
  for (;;) {
    // Accepted onto the listener's loop, then placed: the place is chosen
    // when the connection is there, with the loads and counts of that
    // moment, not those of when the wait began. A socket Asio accepts
    // lacks the close-on-exec flag; the relay starts no other program, so
    // that costs nothing. The wait has no end of its own: serve lasts
    // until the listener is closed, which ends it.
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
}

}  // namespace korvel
