// A user-space delay in front of the benchmark gateway, standing for a
// gateway far away: every new connection is held for one round trip (its
// TCP handshake), and every chunk is delivered half a round trip after it
// was read (or after the hold, if later), each way, in order; the end of
// data too. On loopback the connect itself returns at once, so a client
// that sends at once sees its first bytes arrive when a real connection's
// would: after the handshake and half a round trip. One thread.
//
//   korvel-bench-delay --to PORT [--rtt-ms 40]
//   prints "listening PORT" once it accepts connections.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "common.hpp"

using namespace bench;
using Clock = std::chrono::steady_clock;

namespace {

unsigned short upstreamPort = 0;
Clock::duration rtt = std::chrono::milliseconds(40);

// One direction: chunks read from one socket, each written to the other
// once it is due.
struct Direction {
  explicit Direction(asio::any_io_executor ex) : signal(ex, Clock::time_point::max()), due(ex) {}
  struct Chunk {
    Clock::time_point at;
    std::string bytes;  // empty: the end of data
  };
  std::deque<Chunk> queue;
  asio::steady_timer signal;  // cancelled when a chunk is queued
  asio::steady_timer due;
  bool ended = false;
};

awaitable<void> reader(std::shared_ptr<tcp::socket> from, std::shared_ptr<Direction> d,
                       Clock::time_point held) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), tok);
    const auto at = std::max(Clock::now(), held) + rtt / 2;
    if (n > 0) d->queue.push_back({at, std::string(buf.data(), n)});
    if (ec) {
      d->queue.push_back({at, {}});
      d->signal.cancel();
      co_return;
    }
    d->signal.cancel();
  }
}

awaitable<void> writer(std::shared_ptr<tcp::socket> to, std::shared_ptr<Direction> d) {
  for (;;) {
    while (d->queue.empty()) {
      d->signal.expires_at(Clock::time_point::max());
      co_await d->signal.async_wait(tok);
    }
    Direction::Chunk c = std::move(d->queue.front());
    d->queue.pop_front();
    d->due.expires_at(c.at);
    co_await d->due.async_wait(tok);
    if (c.bytes.empty()) {
      std::error_code ignored;
      to->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [ec, n] = co_await asio::async_write(*to, asio::buffer(c.bytes), tok);
    if (ec) {
      std::error_code ignored;
      to->shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
  }
}

awaitable<void> serve(tcp::socket accepted) {
  auto ex = co_await asio::this_coro::executor;
  const auto held = Clock::now() + rtt;
  auto client = std::make_shared<tcp::socket>(std::move(accepted));
  auto gateway = std::make_shared<tcp::socket>(ex);
  auto [ec] =
      co_await gateway->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstreamPort), tok);
  if (ec) co_return;
  std::error_code ignored;
  client->set_option(tcp::no_delay(true), ignored);
  gateway->set_option(tcp::no_delay(true), ignored);
  auto up = std::make_shared<Direction>(ex);
  auto down = std::make_shared<Direction>(ex);
  asio::co_spawn(ex, reader(client, up, held), asio::detached);
  asio::co_spawn(ex, writer(gateway, up), asio::detached);
  asio::co_spawn(ex, reader(gateway, down, held), asio::detached);
  asio::co_spawn(ex, writer(client, down), asio::detached);
}

awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(tok);
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(s)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--to")
      upstreamPort = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else if (a == "--rtt-ms")
      rtt = std::chrono::microseconds(static_cast<long>(std::atof(argv[i + 1]) * 1000));
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (!upstreamPort) {
    std::fprintf(stderr, "usage: korvel-bench-delay --to PORT [--rtt-ms 40]\n");
    return 2;
  }
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("listening %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, acceptLoop(acceptor), asio::detached);
  io.run();
  return 0;
}
