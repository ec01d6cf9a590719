// The load generator: speaks to any HTTP proxy (the relay, or the benchmark
// gateway itself for the "direct" baseline) and prints one JSON line of figures.
// One thread, like a browser's network process.
//
//   korvel-bench-load --proxy HOST:PORT [--tls --ca FILE] --scenario NAME [options]
//
//   down   --size MiB --conc C [--limit S]
//                                C tunnels each receive size MiB        -> MiB/s (sum); with
//                                --limit, stops after S seconds and counts what arrived
//                                ("cut": true), for paths that may crawl
//   up     --size MiB --conc C   C tunnels each send size MiB           -> MiB/s (sum)
//   bidi   --size MiB            one tunnel, size MiB each way at once through
//                                an echo and half-close, every byte checked
//   short  --conc C --seconds S  tunnels opened, pinged and closed     -> conn/s,
//                                setup p50/p99 (connect to the 200)
//   get    --size BYTES --conc C --seconds S  absolute-form GETs       -> req/s, p50/p99
//   hold   --count K --seconds S opens K tunnels (giving up after S seconds), pings
//                                each, prints the count, keeps them until stdin closes;
//                                with --reset, closes them with a reset
//   fair   --count N --seconds S [--every US] [--bulk B]
//                                N short tunnels one after another (connect, 200,
//                                4-byte echo, close), or one every US microseconds,
//                                while B bulk tunnels (1 by default) download on a
//                                thread of their own; with --tls, every tunnel speaks
//                                TLS to the proxy -> p50/p99/max of the short tunnels, the bulk
//                                tunnel's MiB/s meanwhile
//   rtt    --count N --conc C --pause MS
//                                N rounds, each C tunnels opened at once, then a pause;
//                                one tunnel first, not counted, to wake the proxy up
//                                -> p50/max from connect to the 200 and to the first
//                                echoed byte of a 4-byte ping, over every tunnel
//
// --target HOST:PORT names what the short, fair, rtt and hold tunnels CONNECT
// to (echo:7 by default; reply:4 for a far end that closes after the pong).
//
// Every run ends after --deadline seconds (100 by default) at the latest; one
// still going then counts a failure ("stuck"). The short tunnels of fair stop
// 10 s after --seconds.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "common.hpp"

using namespace bench;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  bool tls = false;
  std::string ca;
  std::string scenario;
  std::uint64_t size = 0;
  int conc = 1;
  double seconds = 2;
  int count = 0;
  double everyUs = 0;             // fair: a short tunnel starts this often; 0 = one right after another
  int bulk = 1;                   // fair: bulk tunnels downloading at once
  double pauseMs = 200;           // rtt: between rounds
  double limit = 0;               // down: seconds after which the run stops; 0 = none
  double deadline = 100;          // any scenario: a run still going after this many seconds is stuck
  std::string target = "echo:7";  // the short-lived and held tunnels' CONNECT target
  bool reset = false;             // hold: the tunnels end with a reset
};

Options opt;
std::optional<asio::ssl::context> tlsCtx;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Failure {
  int count = 0;
  std::string first;
  void add(std::string_view what, const std::error_code& ec) {
    if (count++ == 0) first = std::string(what) + ": " + ec.message();
  }
};
Failure failures;

// A connection to the proxy, plain or TLS, and the request on it answered.
template <class S>
struct Conn;

template <>
struct Conn<tcp::socket> {
  tcp::socket s;
  explicit Conn(asio::any_io_executor ex) : s(ex) {}
  awaitable<std::error_code> start() { co_return std::error_code{}; }
  tcp::socket& stream() { return s; }
};

template <>
struct Conn<TlsStream> {
  TlsStream s;
  explicit Conn(asio::any_io_executor ex) : s(ex, *tlsCtx) {}
  awaitable<std::error_code> start() {
    SSL_set_tlsext_host_name(s.native_handle(), opt.host.c_str());
    s.set_verify_callback(asio::ssl::host_name_verification(opt.host));
    auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client, tok);
    co_return ec;
  }
  TlsStream& stream() { return s; }
};

tcp::endpoint proxyEndpoint() {
  return tcp::endpoint(asio::ip::make_address(opt.host),
                       static_cast<unsigned short>(std::atoi(opt.port.c_str())));
}

// Connects, sends request and reads the reply head. rest gets the bytes after it.
template <class S>
awaitable<std::error_code> open(Conn<S>& c, const std::string& request, std::string& head,
                                std::string& rest) {
  tcp::socket& sock = lowest(c.stream());
  auto [ec] = co_await sock.async_connect(proxyEndpoint(), tok);
  if (ec) co_return ec;
  sock.set_option(tcp::no_delay(true), ec);
  if (auto e = co_await c.start()) co_return e;
  auto [wec, w] = co_await asio::async_write(c.stream(), asio::buffer(request), tok);
  if (wec) co_return wec;
  if (auto e = co_await readHead(c.stream(), head, rest)) co_return e;
  if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0)
    co_return std::make_error_code(std::errc::protocol_error);
  co_return std::error_code{};
}

std::string connectRequest(std::string_view target) {
  std::string t(target);
  return "CONNECT " + t + " HTTP/1.1\r\nHost: " + t + "\r\nUser-Agent: korvel-bench\r\n\r\n";
}

// ---- throughput ----

struct Totals {
  std::uint64_t bytes = 0;
  bool checked = true;
};
Totals totals;

template <class S>
awaitable<void> down() {
  Conn<S> c(co_await asio::this_coro::executor);
  std::string head, rest;
  if (auto ec = co_await open(c, connectRequest("source:" + std::to_string(opt.size)), head, rest)) {
    failures.add("open", ec);
    co_return;
  }
  const std::uint64_t want = opt.size << 20;
  std::uint64_t got = rest.size();
  // Counted as they arrive, so that a run cut short by --limit has its figure.
  totals.bytes += got;
  std::vector<char> buf(kChunk);
  while (got < want) {
    auto [ec, n] = co_await c.stream().async_read_some(asio::buffer(buf), tok);
    got += n;
    totals.bytes += n;
    if (ec) break;
  }
  if (got != want) totals.checked = false;
}

template <class S>
awaitable<void> up() {
  Conn<S> c(co_await asio::this_coro::executor);
  std::string head, rest;
  if (auto ec = co_await open(c, connectRequest("sink:9"), head, rest)) {
    failures.add("open", ec);
    co_return;
  }
  const std::uint64_t want = opt.size << 20;
  std::uint64_t sent = 0;
  while (sent < want) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, want - sent));
    auto [ec, w] = co_await asio::async_write(c.stream(), asio::buffer(patternAt(sent), n), tok);
    if (ec) {
      failures.add("write", ec);
      co_return;
    }
    sent += n;
  }
  shutdownSend(c.stream());
  // The sink says how much reached it once it saw the end.
  std::string reply = rest;
  char tmp[256];
  for (;;) {
    auto [ec, n] = co_await c.stream().async_read_some(asio::buffer(tmp), tok);
    reply.append(tmp, n);
    if (ec) break;
  }
  totals.bytes += sent;
  if (reply != "OK " + std::to_string(want) + "\n") totals.checked = false;
}

// Both directions at once through an echo: writes the pattern and ends its
// side, reads it back and checks every byte, then expects the end of data.
awaitable<void> bidi() {
  Conn<tcp::socket> c(co_await asio::this_coro::executor);
  std::string head, rest;
  if (auto ec = co_await open(c, connectRequest("echo:7"), head, rest)) {
    failures.add("open", ec);
    co_return;
  }
  const std::uint64_t want = opt.size << 20;
  auto writer = [&]() -> awaitable<void> {
    std::uint64_t sent = 0;
    while (sent < want) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, want - sent));
      auto [ec, w] = co_await asio::async_write(c.s, asio::buffer(patternAt(sent), n), tok);
      if (ec) {
        failures.add("write", ec);
        co_return;
      }
      sent += n;
    }
    shutdownSend(c.s);
  };
  asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::detached);
  std::uint64_t got = 0;
  bool same = rest.empty() || std::memcmp(rest.data(), patternAt(0), rest.size()) == 0;
  got = rest.size();
  std::vector<char> buf(kChunk);
  for (;;) {
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, want - got + 1));
    auto [ec, n] =
        co_await c.s.async_read_some(asio::buffer(buf.data(), std::max<std::size_t>(room, 1)), tok);
    if (n > 0 && got + n <= want) same = same && std::memcmp(buf.data(), patternAt(got), n) == 0;
    got += n;
    if (ec) break;
  }
  totals.bytes += std::min(got, want);
  totals.checked = same && got == want;
}

// ---- rates ----

std::vector<double> latencies;  // microseconds
std::uint64_t done = 0;
Clock::time_point stopAt;

template <class S>
awaitable<void> shortTunnels() {
  auto ex = co_await asio::this_coro::executor;
  const std::string request = connectRequest(opt.target);
  while (Clock::now() < stopAt) {
    Conn<S> c(ex);
    std::string head, rest;
    auto t0 = Clock::now();
    if (auto ec = co_await open(c, request, head, rest)) {
      failures.add("open", ec);
      continue;
    }
    double setup = since(t0) * 1e6;
    char ping[4] = {'p', 'i', 'n', 'g'}, pong[4];
    auto [wec, w] = co_await asio::async_write(c.stream(), asio::buffer(ping), tok);
    std::size_t have = std::min<std::size_t>(rest.size(), 4);
    std::memcpy(pong, rest.data(), have);
    auto [rec, r] = co_await asio::async_read(c.stream(), asio::buffer(pong + have, 4 - have), tok);
    if (wec || rec || std::memcmp(ping, pong, 4) != 0) {
      failures.add("ping", wec ? wec : rec);
      continue;
    }
    latencies.push_back(setup);
    ++done;
  }
}

template <class S>
awaitable<void> gets() {
  auto ex = co_await asio::this_coro::executor;
  const std::string request =
      "GET http://bench.test/bytes/" + std::to_string(opt.size) +
      " HTTP/1.1\r\nHost: bench.test\r\nUser-Agent: korvel-bench\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  std::vector<char> buf(kChunk);
  while (Clock::now() < stopAt) {
    Conn<S> c(ex);
    std::string head, rest;
    auto t0 = Clock::now();
    if (auto ec = co_await open(c, request, head, rest)) {
      failures.add("open", ec);
      continue;
    }
    std::uint64_t got = rest.size();
    for (;;) {
      auto [ec, n] = co_await c.stream().async_read_some(asio::buffer(buf), tok);
      got += n;
      if (ec) break;
    }
    if (got != opt.size) {
      failures.add("body", std::make_error_code(std::errc::message_size));
      continue;
    }
    latencies.push_back(since(t0) * 1e6);
    totals.bytes += got;
    ++done;
  }
}

// ---- idle tunnels ----

std::vector<std::unique_ptr<Conn<tcp::socket>>> held;

awaitable<void> holdOne(int& next) {
  auto ex = co_await asio::this_coro::executor;
  const std::string request = connectRequest(opt.target);
  while (next < opt.count && Clock::now() < stopAt) {
    ++next;
    auto c = std::make_unique<Conn<tcp::socket>>(ex);
    std::string head, rest;
    if (auto ec = co_await open(*c, request, head, rest)) {
      failures.add("open", ec);
      continue;
    }
    // One round trip, so that both directions have carried data and are idle again.
    char ping[4] = {'p', 'i', 'n', 'g'}, pong[4];
    auto [wec, w] = co_await asio::async_write(c->s, asio::buffer(ping), tok);
    auto [rec, r] = co_await asio::async_read(c->s, asio::buffer(pong), tok);
    if (wec || rec) {
      failures.add("ping", wec ? wec : rec);
      continue;
    }
    held.push_back(std::move(c));
  }
}

// ---- short tunnels next to a bulk tunnel ----

// Written by the bulk thread, read by the main one.
std::atomic<std::uint64_t> bulkBytes{0};
std::atomic<bool> bulkStop{false};

// One tunnel after another downloading from the source until told to stop.
template <class S>
awaitable<void> bulk() {
  auto ex = co_await asio::this_coro::executor;
  std::vector<char> buf(kChunk);
  while (!bulkStop.load(std::memory_order_relaxed)) {
    Conn<S> c(ex);
    std::string head, rest;
    if (auto ec = co_await open(c, connectRequest("source:1048576"), head, rest)) {
      failures.add("bulk open", ec);
      co_return;
    }
    bulkBytes += rest.size();
    while (!bulkStop.load(std::memory_order_relaxed)) {
      auto [ec, n] = co_await c.stream().async_read_some(asio::buffer(buf), tok);
      bulkBytes.fetch_add(n, std::memory_order_relaxed);
      if (ec) break;
    }
  }
}

// Each short tunnel's whole life up to its echo: connect, CONNECT, 200, a
// 4-byte ping and its pong. The tunnels go one at a time, like a page that
// opens one connection after another next to a download.
template <class S>
awaitable<void> shortNextToBulk() {
  auto ex = co_await asio::this_coro::executor;
  const std::string request = connectRequest(opt.target);
  // With --every the tunnels start at a fixed pace, so that two relays are
  // compared at the same load beside the bulk tunnel rather than at the
  // pace each one's speed sets.
  const auto start = Clock::now();
  asio::steady_timer pace(ex);
  for (int i = 0; i < opt.count && Clock::now() < stopAt; ++i) {
    if (opt.everyUs > 0) {
      pace.expires_at(start + std::chrono::microseconds(static_cast<long>(i * opt.everyUs)));
      co_await pace.async_wait(tok);
    }
    Conn<S> c(ex);
    std::string head, rest;
    auto t0 = Clock::now();
    if (auto ec = co_await open(c, request, head, rest)) {
      failures.add("open", ec);
      continue;
    }
    char ping[4] = {'p', 'i', 'n', 'g'}, pong[4];
    auto [wec, w] = co_await asio::async_write(c.stream(), asio::buffer(ping), tok);
    std::size_t have = std::min<std::size_t>(rest.size(), 4);
    std::memcpy(pong, rest.data(), have);
    auto [rec, r] = co_await asio::async_read(c.stream(), asio::buffer(pong + have, 4 - have), tok);
    if (wec || rec || std::memcmp(ping, pong, 4) != 0) {
      failures.add("ping", wec ? wec : rec);
      continue;
    }
    latencies.push_back(since(t0) * 1e6);
    ++done;
  }
}

// ---- the first round trips of a tunnel through a distant gateway ----

std::vector<double> firstBytes;  // microseconds from connect to the first echoed byte

// One tunnel: connect to the 200, then a ping and the first byte of its echo.
template <class S>
awaitable<void> timedTunnel(bool counted, int& running) {
  auto ex = co_await asio::this_coro::executor;
  Conn<S> c(ex);
  std::string head, rest;
  auto t0 = Clock::now();
  if (auto ec = co_await open(c, connectRequest(opt.target), head, rest)) {
    failures.add("open", ec);
    --running;
    co_return;
  }
  const double setup = since(t0) * 1e6;
  char ping[4] = {'p', 'i', 'n', 'g'}, pong[4];
  auto [wec, w] = co_await asio::async_write(c.stream(), asio::buffer(ping), tok);
  std::size_t have = std::min<std::size_t>(rest.size(), 4);
  std::memcpy(pong, rest.data(), have);
  double first = 0;
  std::error_code rec;
  while (have < 4 && !rec) {
    auto [ec, n] = co_await c.stream().async_read_some(asio::buffer(pong + have, 4 - have), tok);
    if (n > 0 && first == 0) first = since(t0) * 1e6;
    have += n;
    rec = ec;
  }
  if (wec || have < 4 || std::memcmp(ping, pong, 4) != 0) {
    failures.add("ping", wec ? wec : rec);
  } else if (counted) {
    latencies.push_back(setup);
    firstBytes.push_back(first);
    ++done;
  }
  --running;
}

template <class S>
awaitable<void> rttRounds() {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  asio::steady_timer poll(ex);
  const auto gap = std::chrono::microseconds(static_cast<long>(opt.pauseMs * 1000));
  for (int round = -1; round < opt.count; ++round) {
    int running = round < 0 ? 1 : opt.conc;
    const int starting = running;
    for (int i = 0; i < starting; ++i)
      asio::co_spawn(ex, timedTunnel<S>(round >= 0, running), asio::detached);
    while (running > 0) {
      poll.expires_after(std::chrono::microseconds(200));
      co_await poll.async_wait(tok);
    }
    pause.expires_after(gap);
    co_await pause.async_wait(tok);
  }
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

template <class S>
void spawnScenario(asio::io_context& io) {
  const std::string& sc = opt.scenario;
  for (int i = 0; i < opt.conc; ++i) {
    if (sc == "down")
      asio::co_spawn(io, down<S>(), asio::detached);
    else if (sc == "up")
      asio::co_spawn(io, up<S>(), asio::detached);
    else if (sc == "short")
      asio::co_spawn(io, shortTunnels<S>(), asio::detached);
    else if (sc == "get")
      asio::co_spawn(io, gets<S>(), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--proxy") {
      std::string v = value();
      opt.host = v.substr(0, v.rfind(':'));
      opt.port = v.substr(v.rfind(':') + 1);
    } else if (a == "--tls")
      opt.tls = true;
    else if (a == "--ca")
      opt.ca = value();
    else if (a == "--scenario")
      opt.scenario = value();
    else if (a == "--size")
      opt.size = std::strtoull(value().c_str(), nullptr, 10);
    else if (a == "--conc")
      opt.conc = std::atoi(value().c_str());
    else if (a == "--seconds")
      opt.seconds = std::atof(value().c_str());
    else if (a == "--count")
      opt.count = std::atoi(value().c_str());
    else if (a == "--bulk")
      opt.bulk = std::max(1, std::atoi(value().c_str()));
    else if (a == "--every")
      opt.everyUs = std::atof(value().c_str());
    else if (a == "--pause")
      opt.pauseMs = std::atof(value().c_str());
    else if (a == "--limit")
      opt.limit = std::atof(value().c_str());
    else if (a == "--deadline")
      opt.deadline = std::atof(value().c_str());
    else if (a == "--target")
      opt.target = value();
    else if (a == "--reset")
      opt.reset = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (opt.tls) {
    tlsCtx.emplace(asio::ssl::context::tls_client);
    tlsCtx->set_verify_mode(asio::ssl::verify_peer);
    if (!opt.ca.empty()) tlsCtx->load_verify_file(opt.ca);
  }

  asio::io_context io(1);
  const auto t0 = Clock::now();
  stopAt = t0 + std::chrono::microseconds(static_cast<long>(opt.seconds * 1e6));
  // A tunnel that never answers must not hold the run up for good: past the
  // deadline the run ends, counted as a failure.
  const auto deadline = t0 + std::chrono::microseconds(static_cast<long>(opt.deadline * 1e6));
  auto runUntil = [&io](Clock::time_point until) {
    io.run_until(until);
    if (io.stopped()) return;
    failures.add("stuck", std::make_error_code(std::errc::timed_out));
  };
  const std::string& sc = opt.scenario;
  double bulkMibS = 0;
  if (sc == "fair") {
    asio::io_context bulkIo(1);
    for (int i = 0; i < opt.bulk; ++i)
      asio::co_spawn(bulkIo, opt.tls ? bulk<TlsStream>() : bulk<tcp::socket>(), asio::detached);
    std::thread bulkThread([&] { bulkIo.run(); });
    // The bulk tunnel up to speed before the first short one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t from = bulkBytes.load();
    const auto shortFrom = Clock::now();
    stopAt = shortFrom + std::chrono::microseconds(static_cast<long>(opt.seconds * 1e6));
    asio::co_spawn(io, opt.tls ? shortNextToBulk<TlsStream>() : shortNextToBulk<tcp::socket>(),
                   asio::detached);
    // No new short tunnel starts after stopAt; one still open 10 s later is stuck.
    runUntil(std::min(deadline, stopAt + std::chrono::seconds(10)));
    bulkMibS = static_cast<double>(bulkBytes.load() - from) / 1048576.0 / since(shortFrom);
    bulkStop = true;
    bulkIo.stop();
    bulkThread.join();
    double p50 = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99),
           max = percentile(latencies, 1.0);
    std::printf("{\"scenario\":\"fair\",\"seconds\":%.4f,\"failures\":%d", since(t0), failures.count);
    if (!failures.first.empty()) std::printf(",\"first_failure\":\"%s\"", failures.first.c_str());
    std::printf(",\"done\":%llu,\"p50_us\":%.1f,\"p99_us\":%.1f,\"max_us\":%.1f,\"bulk_mib_s\":%.1f}\n",
                static_cast<unsigned long long>(done), p50, p99, max, bulkMibS);
    return 0;
  }
  if (sc == "rtt") {
    if (opt.tls)
      asio::co_spawn(io, rttRounds<TlsStream>(), asio::detached);
    else
      asio::co_spawn(io, rttRounds<tcp::socket>(), asio::detached);
    runUntil(deadline);
    double sp50 = percentile(latencies, 0.5), smax = percentile(latencies, 1.0);
    double fp50 = percentile(firstBytes, 0.5), fmax = percentile(firstBytes, 1.0);
    std::printf("{\"scenario\":\"rtt\",\"seconds\":%.4f,\"failures\":%d", since(t0), failures.count);
    if (!failures.first.empty()) std::printf(",\"first_failure\":\"%s\"", failures.first.c_str());
    std::printf(
        ",\"done\":%llu,\"setup_p50_us\":%.1f,\"setup_max_us\":%.1f,\"first_p50_us\":%.1f,"
        "\"first_max_us\":%.1f}\n",
        static_cast<unsigned long long>(done), sp50, smax, fp50, fmax);
    return 0;
  }
  if (sc == "bidi") {
    asio::co_spawn(io, bidi(), asio::detached);
  } else if (sc == "hold") {
    static int next = 0;
    for (int i = 0; i < std::max(1, opt.conc); ++i) asio::co_spawn(io, holdOne(next), asio::detached);
  } else if (opt.tls) {
    spawnScenario<TlsStream>(io);
  } else {
    spawnScenario<tcp::socket>(io);
  }
  bool cut = false;
  if (sc == "hold") {
    // Gives up on tunnels that never answer (a relay out of descriptors).
    io.run_until(stopAt);
  } else if (sc == "down" && opt.limit > 0) {
    io.run_until(t0 + std::chrono::microseconds(static_cast<long>(opt.limit * 1e6)));
    cut = !io.stopped();
  } else {
    runUntil(deadline);
  }
  double elapsed = since(t0);
  double busy = (sc == "short" || sc == "get") ? std::min(elapsed, opt.seconds) : elapsed;

  std::printf("{\"scenario\":\"%s\",\"seconds\":%.4f,\"failures\":%d", sc.c_str(), elapsed, failures.count);
  if (!failures.first.empty()) std::printf(",\"first_failure\":\"%s\"", failures.first.c_str());
  if (sc == "down" || sc == "up" || sc == "bidi") {
    std::printf(",\"mib_s\":%.1f,\"bytes\":%llu,\"checked\":%s",
                static_cast<double>(totals.bytes) / 1048576.0 / elapsed,
                static_cast<unsigned long long>(totals.bytes),
                totals.checked && failures.count == 0 ? "true" : "false");
    if (cut) std::printf(",\"cut\":true");
  } else if (sc == "short" || sc == "get") {
    double p50 = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);
    std::printf(",\"per_s\":%.1f,\"done\":%llu,\"p50_us\":%.1f,\"p99_us\":%.1f",
                static_cast<double>(done) / busy, static_cast<unsigned long long>(done), p50, p99);
    if (sc == "get") std::printf(",\"mib_s\":%.1f", static_cast<double>(totals.bytes) / 1048576.0 / busy);
  } else if (sc == "hold") {
    std::printf(",\"held\":%zu", held.size());
  }
  std::printf("}\n");
  std::fflush(stdout);
  if (sc == "hold") {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    if (opt.reset) {
      // A reset ends a tunnel at once whatever its far end does with the end
      // of data (some gateways pass no half-close on).
      // Closed here rather than by the destructor: Asio's destructor clears a
      // linger the user set (so as never to block), which makes it an end of
      // data instead.
      std::error_code ignored;
      for (auto& c : held) {
        c->s.set_option(asio::socket_base::linger(true, 0), ignored);
        c->s.close(ignored);
      }
    }
    held.clear();  // before the io_context they belong to goes
  }
  return 0;
}
