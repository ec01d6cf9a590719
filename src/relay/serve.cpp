// The accept loops. Every event loop accepts from the one listening socket,
// so a connection is usually served on the thread that accepted it, with no
// hand-off to another thread; it moves only when the accepting loop is busy
// moving bytes or holds clearly more connections than another. Each
// connection lives on its loop in a task of its own; there is no limit on
// how many run at once.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <optional>
#include <vector>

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

// What the accept loops share. Touched on the first loop only, except for
// each loop's listener slot, touched on that loop only.
struct AcceptLoops {
  AcceptLoops(asio::steady_timer& done, std::size_t count)
      : done(done), listeners(count, nullptr), running(count) {}
  asio::steady_timer& done;  // serve's, cancelled once every accept loop has ended
  std::vector<net::tcp::acceptor*> listeners;
  std::size_t running;
  std::optional<Status> outcome;  // the first error, else the first clean end
};

// A loop's listener is in its slot for as long as that loop accepts from it.
struct ListenerSlot {
  net::tcp::acceptor*& slot;
  ListenerSlot(net::tcp::acceptor*& s, net::tcp::acceptor& listener) : slot(s) { slot = &listener; }
  ~ListenerSlot() { slot = nullptr; }
};

// One loop's accept loop, until its listener is closed or accepting fails.
net::awaitable<Status> acceptOn(const relay& r, net::tcp::acceptor& listener, net::EventLoops& loops,
                                net::tcp protocol) {
  using namespace std::chrono_literals;
  auto& here = static_cast<asio::io_context&>(listener.get_executor().context());
  auto backoff = 0ms;
  asio::steady_timer pause(listener.get_executor());
  for (;;) {
    // Every loop waits on the listening socket, and all of them wake for a
    // new connection; the ones that lose the race find nothing and wait on.
    // Asio's accept tries the socket before it waits and waits without
    // re-arming its poller, so a loop pays one accept call per connection it
    // loses, and the winner no more than an accept that finds the queue
    // empty. The relay starts no other program, so the accepted socket's
    // missing close-on-exec flag costs nothing.
    net::tcp::socket client(here);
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
    net::EventLoops::Lease place = loops.place(here);
    try {
      if (&place.loop() == &here) {
        spawnConnection(r.handle(std::move(client)), std::move(place));
        continue;
      }
      // Another loop takes it: the descriptor leaves this loop's poller
      // for that one's.
      std::error_code moved;
      const int fd = client.release(moved);
      if (moved) continue;
      net::tcp::socket there(place.loop());
      there.assign(protocol, fd, moved);
      if (moved) {
        ::close(fd);
        continue;
      }
      spawnConnection(r.handle(std::move(there)), std::move(place));
    } catch (const std::bad_alloc&) {
      // No memory for the task: the socket, moved into the failed call,
      // is closed, and a passing shortage does not end the accept loop.
    }
  }
}

// Loop i's accept task: on the first loop from the listener itself, on the
// others from a duplicate of its descriptor, which the task owns.
net::awaitable<Status> acceptTask(const relay& r, std::shared_ptr<AcceptLoops> shared, std::size_t i,
                                  net::tcp::acceptor* listener, int copy, net::EventLoops& loops,
                                  net::tcp protocol) {
  std::optional<net::tcp::acceptor> own;
  if (!listener) {
    std::error_code ec;
    own.emplace(loops.at(i));
    own->assign(protocol, copy, ec);
    if (ec) {
      ::close(copy);
      co_return Error{"listen: " + systemText(ec.value())};
    }
    listener = &*own;
  }
  ListenerSlot slot(shared->listeners[i], *listener);
  co_return co_await acceptOn(r, *listener, loops, protocol);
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
        std::error_code ignored;
        if (shared->listeners[j]) shared->listeners[j]->close(ignored);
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
