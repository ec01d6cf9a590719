// The accept loop. Each connection is placed on an event loop and lives
// there in a task of its own; there is no limit on how many run at once.
#include <sys/socket.h>
#include <unistd.h>

#include <new>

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

// The next pending connection's descriptor, waiting for one when none is
// queued. accept4 is called directly, so that the loop that will own the
// connection is chosen once it has arrived, and its socket comes out
// non-blocking and close-on-exec.
net::awaitable<std::pair<std::error_code, int>> acceptNext(net::tcp::acceptor& listener) {
  for (;;) {
    int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) co_return std::pair{std::error_code{}, fd};
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return std::pair{std::error_code(errno, std::system_category()), -1};
    }
    auto [ec] = co_await listener.async_wait(net::tcp::acceptor::wait_read, net::nothrow);
    if (ec) co_return std::pair{ec, -1};
  }
}

}  // namespace

net::awaitable<Status> relay::serve(net::tcp::acceptor& listener, net::EventLoops& loops) const {
  using namespace std::chrono_literals;
  auto backoff = 0ms;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::error_code setup;
  listener.non_blocking(true, setup);
  if (setup) co_return Error{"listen: " + systemText(setup.value())};
  const auto protocol = listener.local_endpoint(setup).protocol();
  if (setup) co_return Error{"listen: " + systemText(setup.value())};
  for (;;) {
    auto [ec, fd] = co_await acceptNext(listener);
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
    net::EventLoops::Lease place = loops.place();
    net::tcp::socket client(place.loop());
    std::error_code assigned;
    client.assign(protocol, fd, assigned);
    if (assigned) {
      ::close(fd);
      continue;
    }
    try {
      spawnConnection(handle(std::move(client)), std::move(place));
    } catch (const std::bad_alloc&) {
      // No memory for the task: the socket, moved into the failed call,
      // is closed, and a passing shortage does not end the accept loop.
    }
  }
}

}  // namespace korvel
