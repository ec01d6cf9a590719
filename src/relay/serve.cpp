// The accept loop. Each connection goes to the next event loop and lives
// there in a task of its own; there is no limit on how many run at once.
#include "relay/relay.hpp"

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
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

}  // namespace

net::awaitable<Status> relay::serve(net::tcp::acceptor& listener, net::EventLoops& loops) const {
  using namespace std::chrono_literals;
  auto backoff = 0ms;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    asio::io_context& loop = loops.next();
    auto [ec, client] = co_await listener.async_accept(loop, net::nothrow);
    if (ec) {
      if (isClosedListener(ec)) co_return Ok{};
      if (isRetryable(ec)) continue;
      if (!isResourceShortage(ec)) {
        std::error_code ignored;
        auto local = listener.local_endpoint(ignored);
        co_return Error{"accept tcp " + local.address().to_string() + ":" + std::to_string(local.port()) + ": " +
                        systemText(ec.value())};
      }
      backoff = backoff == 0ms ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
      pause.expires_after(backoff);
      co_await pause.async_wait(net::nothrow);
      continue;
    }
    backoff = 0ms;
    asio::co_spawn(loop, handle(std::move(client)), asio::detached);
  }
}

}  // namespace korvel
