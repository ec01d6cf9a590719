// The benchmark gateway: an HTTP proxy that is also the far end, so that a
// benchmark measures the relay and not some origin. One thread, plain TCP
// and TLS listeners.
//
//   CONNECT source:N  200, then N MiB of the pattern, then end of data
//   CONNECT sink:P    200, then reads to the end and answers "OK <bytes>\n"
//   CONNECT echo:P    200, then sends back everything it reads
//   CONNECT reply:N   200, then sends back the first N bytes it reads, ends its
//                     side and reads to the end: a tunnel that its far end
//                     closes, as a server does once its client says goodbye
//   GET http://any/bytes/N   200 with an N-byte body, then close
//
// Usage: korvel-bench-gateway [--port P] [--tls-port P --cert F --key F]
// Prints "plain <port> tls <port>" once listening (port 0 picks a free one).
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common.hpp"

using namespace bench;

namespace {

template <class S>
awaitable<void> drain(S& s) {
  static thread_local std::vector<char> buf(kChunk);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
    if (ec) co_return;
  }
}

template <class S>
awaitable<void> source(S& s, std::uint64_t bytes) {
  std::uint64_t sent = 0;
  while (sent < bytes) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, bytes - sent));
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(patternAt(sent), n), tok);
    if (ec) co_return;
    sent += n;
  }
  shutdownSend(s);
  co_await drain(s);  // until the client is done, so that closing sends no reset
}

template <class S>
awaitable<void> sink(S& s, std::string_view early) {
  static thread_local std::vector<char> buf(kChunk);
  std::uint64_t got = early.size();
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
    got += n;
    if (ec) break;
  }
  std::string ok = "OK " + std::to_string(got) + "\n";
  co_await asio::async_write(s, asio::buffer(ok), tok);
  shutdownSend(s);
}

template <class S>
awaitable<void> reply(S& s, std::string_view early, std::uint64_t bytes) {
  std::string got(early.substr(0, bytes));
  char tmp[4096];
  while (got.size() < bytes) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), tok);
    got.append(tmp, std::min<std::uint64_t>(n, bytes - got.size()));
    if (ec) co_return;
  }
  auto [ec, w] = co_await asio::async_write(s, asio::buffer(got), tok);
  if (ec) co_return;
  shutdownSend(s);
  co_await drain(s);
}

template <class S>
awaitable<void> echo(S& s, std::string_view early) {
  // Not zeroed: a short tunnel touches a page of it, not all of it.
  std::unique_ptr<char[]> buf(new char[kChunk]);
  if (!early.empty()) {
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(early), tok);
    if (ec) co_return;
  }
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.get(), kChunk), tok);
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.get(), n), tok);
      if (wec) co_return;
    }
    if (ec) break;
  }
  shutdownSend(s);
}

std::uint64_t number(std::string_view text) {
  std::uint64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

template <class S>
awaitable<void> serve(S& s) {
  std::string head, rest;
  if (co_await readHead(s, head, rest)) co_return;
  std::string_view line(head.data(), head.find("\r\n"));
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) co_return;
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);

  if (method == "CONNECT") {
    std::size_t colon = target.rfind(':');
    std::string_view mode = target.substr(0, colon);
    std::uint64_t size = colon == std::string_view::npos ? 0 : number(target.substr(colon + 1));
    static constexpr std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(ok), tok);
    if (ec) co_return;
    if (mode == "source")
      co_await source(s, size << 20);
    else if (mode == "sink")
      co_await sink(s, rest);
    else if (mode == "reply")
      co_await reply(s, rest, size);
    else
      co_await echo(s, rest);
    co_return;
  }
  // Absolute-form GET: the body size is the last path segment.
  std::size_t slash = target.rfind('/');
  std::uint64_t size = slash == std::string_view::npos ? 0 : number(target.substr(slash + 1));
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
      "\r\nConnection: close\r\n\r\n";
  if (size <= 16384) {
    reply.append(patternAt(0), size);
    co_await asio::async_write(s, asio::buffer(reply), tok);
  } else {
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(reply), tok);
    if (ec) co_return;
    std::uint64_t sent = 0;
    while (sent < size) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - sent));
      auto [wec, w2] = co_await asio::async_write(s, asio::buffer(patternAt(sent), n), tok);
      if (wec) co_return;
      sent += n;
    }
  }
  shutdownSend(s);
}

awaitable<void> plainConn(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  co_await serve(s);
}

awaitable<void> tlsConn(tcp::socket sock, asio::ssl::context& ctx) {
  sock.set_option(tcp::no_delay(true));
  TlsStream s(std::move(sock), ctx);
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, tok);
  if (ec) co_return;
  co_await serve(s);
}

awaitable<void> acceptLoop(tcp::acceptor& acc, asio::ssl::context* ctx) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(tok);
    if (ec) {
      // Out of descriptors: let the clients' timeouts deal with it.
      asio::steady_timer t(acc.get_executor(), std::chrono::milliseconds(10));
      co_await t.async_wait(tok);
      continue;
    }
    auto ex = acc.get_executor();
    if (ctx)
      asio::co_spawn(ex, tlsConn(std::move(s), *ctx), asio::detached);
    else
      asio::co_spawn(ex, plainConn(std::move(s)), asio::detached);
  }
}

tcp::acceptor listenOn(asio::io_context& io, unsigned short port) {
  tcp::acceptor acc(io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acc.open(ep.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(ep);
  acc.listen(4096);
  return acc;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<unsigned short> plainPort, tlsPort;
  const char* cert = nullptr;
  const char* key = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--port")
      plainPort = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else if (a == "--tls-port")
      tlsPort = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else if (a == "--cert")
      cert = argv[i + 1];
    else if (a == "--key")
      key = argv[i + 1];
  }
  // Idle-tunnel runs hold thousands of connections here too.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  try {
    asio::io_context io(1);
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    std::optional<tcp::acceptor> plain, tls;
    if (plainPort || !tlsPort) plain.emplace(listenOn(io, plainPort.value_or(0)));
    if (tlsPort) {
      if (!cert || !key) {
        std::fprintf(stderr, "--tls-port needs --cert and --key\n");
        return 2;
      }
      ctx.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
      ctx.use_certificate_chain_file(cert);
      ctx.use_private_key_file(key, asio::ssl::context::pem);
      tls.emplace(listenOn(io, *tlsPort));
    }
    if (plain) asio::co_spawn(io, acceptLoop(*plain, nullptr), asio::detached);
    if (tls) asio::co_spawn(io, acceptLoop(*tls, &ctx), asio::detached);
    std::printf("plain %u tls %u\n", plain ? plain->local_endpoint().port() : 0,
                tls ? tls->local_endpoint().port() : 0);
    std::fflush(stdout);
    io.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway: %s\n", e.what());
    return 1;
  }
}
