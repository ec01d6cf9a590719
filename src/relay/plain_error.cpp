#include "http/client_response.hpp"
#include "net/deadline.hpp"
#include "relay/relay.hpp"

namespace korvel {

namespace {

// How long a lingering close lasts at most, and how much of the client's
// input it reads: time for a client to read the answer and stop sending
// (nginx's lingering close waits up to 5 s between reads for the same
// reason), and not a loop's worth of work for a client that sends forever.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

}  // namespace

net::awaitable<void> plainError(net::Stream& conn, int status, std::string_view body) {
  std::string response = http::errorResponse(status, body);
  co_await conn.writeAll(response.data(), response.size());
  // Said all there is to say: the client sees the end right after the
  // answer, while what it still sends is read until the connection closes.
  conn.endSending();
}

net::awaitable<void> lingeringClose(net::Stream& client, net::BufferedReader& clientReader) {
  const auto end = net::Clock::now() + kLingerTime;
  std::size_t read = clientReader.buffered().size();
  clientReader.discard();
  {
    net::Deadline deadline(client.executor(), end);
    while (read < kLingerBytes) {
      // The client's end of data or reset, or the time, ends the linger.
      if (co_await clientReader.fill(&deadline)) {
        clientReader.discard();
        co_return;
      }
      read += clientReader.buffered().size();
      clientReader.consume(clientReader.buffered().size());
    }
  }
  clientReader.discard();
  // Read enough, perhaps long before the time: a close now would reset a
  // client still sending right behind the answer, and it might not have
  // read the answer yet. Unread, its sending stalls on a full window
  // instead, until the time is up.
  asio::steady_timer rest(client.executor(), end);
  co_await rest.async_wait(net::nothrow);
}

net::awaitable<void> plainError(net::Stream& conn, Failure f) {
  const FailureRule& rule = ruleFor(f);
  co_await plainError(conn, rule.status, rule.body);
}

}  // namespace korvel
