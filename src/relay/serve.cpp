// The accept loops. Every event loop can accept from the one listening
// socket, one at a time: the first loop that is not busy moving bytes. A
// connection is served on the thread that accepted it unless that thread
// holds clearly more connections than another, so a download never delays
// the set-up of a new connection while another loop has time. Each
// connection lives on its loop in a task of its own; there is no limit on
// how many run at once.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "net/accept.hpp"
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

// One loop's part in accepting, touched on that loop's thread only.
struct AcceptSlot {
  net::tcp::acceptor* listener = nullptr;  // while the loop's accept task runs
  asio::steady_timer* wake = nullptr;      // cancelled to end a rest early
  bool resting = false;                    // another loop accepts meanwhile
  bool wanted = false;                     // asked to accept while resting
  bool stopping = false;                   // serve is ending
};

// What the accept loops share. Touched on the first loop only, except for
// each loop's slot, touched on that loop only.
struct AcceptLoops {
  AcceptLoops(asio::steady_timer& done, std::size_t count) : done(done), slots(count), running(count) {}
  asio::steady_timer& done;  // serve's, cancelled once every accept loop has ended
  std::vector<AcceptSlot> slots;
  std::size_t running;
  std::optional<Status> outcome;  // the first error, else the first clean end
};

// Asks loop i, on its own thread, to accept from now on.
void wantLoop(const std::shared_ptr<AcceptLoops>& shared, net::EventLoops& loops, std::size_t i) {
  asio::post(loops.at(i), [shared, i] {
    AcceptSlot& slot = shared->slots[i];
    slot.wanted = true;
    if (!slot.resting) return;
    if (slot.wake) slot.wake->cancel();
    // The first loop rests in a wait on the listener itself.
    std::error_code ignored;
    if (i == 0 && slot.listener) slot.listener->cancel(ignored);
  });
}

// One loop's accept loop, until its listener is closed or accepting fails.
//
// One loop accepts at a time: the first one that is not busy moving bytes
// (EventLoops::acceptor). A loop that accepts a connection and then finds
// another loop preferred asks that one to accept and rests. Waiting on the
// socket in every loop at once wakes every loop for each connection, and
// under load the losers' wasted wake-ups cost more than serving on the
// accepting thread saves: set-up p99 with 32 at a time grew by 10-20 %. A
// resting loop other than the first takes its descriptor out of its
// poller; the first rests in a wait on the listener itself, which closing
// the listener ends, and its poller still reports new connections, which
// costs a loop that is busy anyway nothing worth the bookkeeping.
net::awaitable<Status> acceptOn(const relay& r, const std::shared_ptr<AcceptLoops>& shared, std::size_t i,
                                net::tcp::acceptor& listener, int restingFd, net::EventLoops& loops,
                                net::tcp protocol) {
  using namespace std::chrono_literals;
  asio::io_context& here = loops.at(i);
  AcceptSlot& slot = shared->slots[i];
  asio::steady_timer wake(here, net::Clock::time_point::max());
  // Unlisted, and the descriptor of a rest closed, on every way out.
  struct Listed {
    AcceptSlot& slot;
    int resting;  // the listening descriptor while a loop other than the first rests
    ~Listed() {
      slot.listener = nullptr;
      slot.wake = nullptr;
      slot.resting = false;
      if (resting >= 0) ::close(resting);
    }
  } listed{slot, restingFd};
  slot.listener = &listener;
  slot.wake = &wake;
  slot.resting = i != 0;
  auto backoff = 0ms;
  asio::steady_timer pause(here);
  for (;;) {
    if (slot.resting) {
      if (i == 0) {
        while (!slot.wanted && listener.is_open()) {
          auto [ec] = co_await listener.async_wait(net::tcp::acceptor::wait_error, net::nothrow);
          if (!ec) break;  // an error on the socket, which accepting reports
        }
        if (!listener.is_open()) co_return Ok{};
      } else {
        while (!slot.wanted && !slot.stopping) {
          wake.expires_at(net::Clock::time_point::max());
          co_await wake.async_wait(net::nothrow);
        }
        if (slot.stopping) co_return Ok{};
        std::error_code ec;
        listener.assign(protocol, listed.resting, ec);
        if (ec) co_return Error{"listen: " + systemText(ec.value())};
        listed.resting = -1;
      }
      slot.resting = false;
    }
    net::Accepted got = co_await net::acceptNext(listener, loops, here, protocol);
    if (got.ec) {
      if (isClosedListener(got.ec)) co_return Ok{};
      if (isRetryable(got.ec)) continue;
      if (!isResourceShortage(got.ec)) {
        std::error_code ignored;
        auto local = listener.local_endpoint(ignored);
        co_return Error{"accept tcp " + local.address().to_string() + ":" + std::to_string(local.port()) +
                        ": " + systemText(got.ec.value())};
      }
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
      pause.expires_after(backoff);
      co_await pause.async_wait(net::nothrow);
      continue;
    }
    backoff = 0ms;
    if (!got.socket) continue;
    spawnConnection(r.handle(std::move(*got.socket)), std::move(got.place));
    const std::size_t preferred = loops.acceptor();
    if (preferred == i) continue;
    // The other loop is asked first, so that one loop always accepts.
    wantLoop(shared, loops, preferred);
    slot.wanted = false;
    if (i != 0) {
      std::error_code released;
      const int fd = listener.release(released);
      if (released) continue;
      listed.resting = fd;
    }
    slot.resting = true;
  }
}

// Loop i's accept task: on the first loop from the listener itself, on the
// others from a duplicate of its descriptor, which the task owns and which
// waits outside the loop's poller until the loop is asked to accept.
net::awaitable<Status> acceptTask(const relay& r, std::shared_ptr<AcceptLoops> shared, std::size_t i,
                                  net::tcp::acceptor* listener, int copy, net::EventLoops& loops,
                                  net::tcp protocol) {
  std::optional<net::tcp::acceptor> own;
  if (!listener) {
    own.emplace(loops.at(i));
    listener = &*own;
  }
  co_return co_await acceptOn(r, shared, i, *listener, copy, loops, protocol);
}

// Records loop i's end, on the first loop. The first end, clean or not,
// tells every other loop to stop accepting by closing its listener on its
// own thread; serve's result is the first error, if any.
void finished(const std::shared_ptr<AcceptLoops>& shared, net::EventLoops& loops, std::size_t i,
              Status status) {
  if (!shared->outcome) {
    for (std::size_t j = 0; j < loops.size(); ++j) {
      if (j == i) continue;
      asio::post(loops.at(j), [shared, j] {
        AcceptSlot& slot = shared->slots[j];
        slot.stopping = true;
        std::error_code ignored;
        if (slot.listener) slot.listener->close(ignored);
        if (slot.wake) slot.wake->cancel();
      });
    }
    shared->outcome = std::move(status);
  } else if (*shared->outcome && !status) {
    shared->outcome = std::move(status);
  }
  if (--shared->running == 0) shared->done.cancel();
}

}  // namespace

net::awaitable<Status> relay::serve(net::tcp::acceptor& listener, net::EventLoops& loops) const {
  std::error_code setup;
  listener.non_blocking(true, setup);
  if (setup) co_return Error{"listen: " + systemText(setup.value())};
  const auto protocol = listener.local_endpoint(setup).protocol();
  if (setup) co_return Error{"listen: " + systemText(setup.value())};

  // The other loops wait on duplicates of the listening descriptor: an Asio
  // object belongs to one loop, and a duplicate is the same socket, so no
  // other process can take a share of the port, as SO_REUSEPORT would let
  // it. Made before any loop accepts, so that a failure is an error of
  // start-up rather than a loop that never accepts.
  std::vector<int> copies(loops.size(), -1);
  for (std::size_t i = 1; i < loops.size(); ++i) {
    copies[i] = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copies[i] < 0) {
      const int err = errno;
      for (int c : copies) {
        if (c >= 0) ::close(c);
      }
      co_return Error{"listen: " + systemText(err)};
    }
  }

  if (readyPools) readyPools->attach(*this, loops);

  asio::steady_timer done(loops.first(), net::Clock::time_point::max());
  auto shared = std::make_shared<AcceptLoops>(done, loops.size());
  for (std::size_t i = 0; i < loops.size(); ++i) {
    asio::co_spawn(loops.at(i),
                   acceptTask(*this, shared, i, i == 0 ? &listener : nullptr, copies[i], loops, protocol),
                   [shared, i, &loops](std::exception_ptr thrown, Status status) {
                     asio::post(loops.first(),
                                [shared, i, &loops, s = serveOutcome(thrown, std::move(status))]() mutable {
                                  finished(shared, loops, i, std::move(s));
                                });
                   });
  }
  while (shared->running > 0) co_await done.async_wait(net::nothrow);
  co_return std::move(*shared->outcome);
}

}  // namespace korvel
