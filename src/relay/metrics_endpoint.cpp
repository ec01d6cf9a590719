#include "relay/metrics_endpoint.hpp"

#include <array>
#include <utility>

#include "metrics/scrape.hpp"

namespace korvel {

namespace {

// Arms `timer` to end the socket's waits at `after`: the socket is shut
// down and its operations cancelled, and the scrape's own frame closes it.
void bound(asio::steady_timer& timer, net::tcp::socket& socket, net::Clock::duration after) {
  timer.expires_after(after);
  timer.async_wait([&socket](std::error_code ec) {
    if (ec) return;  // re-armed or done: the socket may be gone
    std::error_code ignored;
    socket.shutdown(net::tcp::socket::shutdown_both, ignored);
    socket.cancel(ignored);
  });
}

net::awaitable<void> scrape(net::tcp::socket socket,
                            std::shared_ptr<const std::function<std::string()>> report) {
  asio::steady_timer deadline(socket.get_executor());
  bound(deadline, socket, kScrapeHeadTime);
  std::string head;
  std::array<char, 1024> buf;
  metrics::Scrape answer = metrics::Scrape::incomplete;
  while (answer == metrics::Scrape::incomplete && head.size() < metrics::kScrapeHeadBytes) {
    const std::size_t room = std::min(buf.size(), metrics::kScrapeHeadBytes - head.size());
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data(), room), net::nothrow);
    if (ec) co_return;  // gone, or too slow: nothing to answer
    head.append(buf.data(), n);
    answer = metrics::classifyScrape(head);
  }
  if (answer == metrics::Scrape::incomplete) answer = metrics::Scrape::bad;  // a head over 8 KiB
  const std::string out =
      metrics::scrapeResponse(answer, answer == metrics::Scrape::metrics ? (*report)() : "");
  bound(deadline, socket, kScrapeWriteTime);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), net::nothrow);
  (void)n;
  if (!ec) {
    std::error_code ignored;
    socket.shutdown(net::tcp::socket::shutdown_send, ignored);
  }
}

}  // namespace

net::awaitable<void> serveMetrics(net::tcp::acceptor& listener,
                                  std::shared_ptr<const std::function<std::string()>> report) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(net::nothrow);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !listener.is_open())
      co_return;
    if (ec) {
      // Out of descriptors, say: the relay's own connections come first,
      // and scraping resumes a little later.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(net::nothrow);
      continue;
    }
    // Nothing here throws on purpose; should a library call, the scrape
    // ends and the loop goes on.
    asio::co_spawn(ex, scrape(std::move(socket), report), [](std::exception_ptr) noexcept {});
  }
}

}  // namespace korvel
