// Tunnel mode: CONNECT through the gateway, then bytes both ways.
#include "http/chunked.hpp"
#include "http/head_parser.hpp"
#include "http/proxy_writer.hpp"
#include "net/copy.hpp"
#include "net/one_way.hpp"
#include "relay/modes.hpp"
#include "relay/read_head.hpp"
#include "relay/relay.hpp"
#include "relay/responses.hpp"

namespace korvel {

namespace {

constexpr std::size_t kRefusalBodyLimit = 4096;
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// A CR or LF in a value we put on a line of our own would start a new line,
// so each becomes a space (the token file is outside input too).
std::string oneLine(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Up to limit bytes of a refusal's body, as framed; then the rest of the body
// is read and dropped where HTTP's rules say the connection would go on.
// A read error just ends the reading with what was read so far.
net::awaitable<std::string> readRefusalBody(net::BufferedReader& reader, const http::Response& reply) {
  std::string body;
  switch (reply.framing) {
    case http::Framing::none:
      break;
    case http::Framing::length:
    case http::Framing::untilClose: {
      const bool bounded = reply.framing == http::Framing::length;
      std::uint64_t left = bounded ? reply.contentLength : net::kUnlimited;
      bool failed = false;
      while (left > 0 && !failed) {
        std::string_view in = reader.buffered();
        if (in.empty()) {
          failed = static_cast<bool>(co_await reader.fill());
          continue;
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), left));
        std::size_t keep = std::min(n, kRefusalBodyLimit - body.size());
        body.append(in.substr(0, keep));
        reader.consume(n);
        left -= n;
        // Past the limit only a body that keeps the connection open is read on.
        if (body.size() == kRefusalBodyLimit && !(bounded && reply.keepAlive)) break;
      }
      break;
    }
    case http::Framing::chunked: {
      http::ChunkedDecoder decoder;
      for (;;) {
        std::string_view in = reader.buffered();
        if (in.empty()) {
          if (co_await reader.fill()) break;
          continue;
        }
        auto step = decoder.feed(in);
        if (step.state == http::ChunkedDecoder::State::data) {
          body.append(step.data.substr(0, kRefusalBodyLimit - body.size()));
        }
        reader.consume(step.consumed);
        if (step.state == http::ChunkedDecoder::State::done ||
            step.state == http::ChunkedDecoder::State::failed)
          break;
      }
      break;
    }
  }
  co_return body;
}

// Two copy tasks and a counter of two: the connection's task waits until it
// reaches zero. Each task counts down once, on whichever way it ends.
class BothWays final : public net::OneWayDone {
 public:
  explicit BothWays(const asio::any_io_executor& ex) : allDone_(ex, net::Clock::time_point::max()) {}
  void oneWayDone() override {
    if (--left_ == 0) allDone_.cancel();
  }
  bool finished() const { return left_ == 0; }
  // A bare timer that never expires and is cancelled at zero: cheaper, for
  // something every idle tunnel keeps, than an event awaited in a coroutine.
  asio::steady_timer& allDone() { return allDone_; }

 private:
  int left_ = 2;
  asio::steady_timer allDone_;
};

// Asks the gateway for the tunnel and tells the client once it agreed; a
// refusal or an unreadable reply is answered here. A coroutine of its own so
// that its parser and strings are freed before the tunnel settles down: an
// idle tunnel keeps only what the copies need.
net::awaitable<bool> openTunnel(net::Stream& client, net::Stream& gateway, net::BufferedReader& gatewayReader,
                                std::string_view targetHost, std::string_view token) {
  {
    std::string target = oneLine(targetHost);
    std::string request;
    request.reserve(128 + 2 * target.size() + token.size());
    request.append("CONNECT ").append(target).append(" HTTP/1.1\r\nHost: ").append(target);
    request.append("\r\nProxy-Authorization: Bearer ").append(oneLine(token));
    request.append("\r\nUser-Agent: korvel-egress-relay\r\n\r\n");
    // A failed write shows up as an unreadable reply just below.
    co_await gateway.writeAll(request.data(), request.size());
  }

  int status = 0;
  std::string refusal;
  {
    http::ResponseParser parser("CONNECT");
    if (!co_await readHead(gatewayReader, parser)) {
      co_await plainError(client, 502, responses::kBadResponse);
      co_return false;
    }
    status = parser.response().status;
    if (status != 200) refusal = co_await readRefusalBody(gatewayReader, parser.response());
  }
  if (status != 200) {
    co_await plainError(client, status, refusal);
    co_return false;
  }
  co_return !co_await client.writeAll(kEstablished.data(), kEstablished.size());
}

}  // namespace

net::awaitable<void> splice(net::Stream& client, net::BufferedReader& clientReader, net::Stream& gateway,
                            net::BufferedReader& gatewayReader) {
  auto ex = co_await asio::this_coro::executor;
  BothWays both(ex);
  net::startOneWay(ex, clientReader, gateway, both);
  net::startOneWay(ex, gatewayReader, client, both);
  while (!both.finished()) co_await both.allDone().async_wait(net::nothrow);
}

net::awaitable<void> tunnel(net::Stream& client, net::BufferedReader& clientReader, net::Stream& gateway,
                            std::string_view targetHost, std::string_view token) {
  net::BufferedReader gatewayReader(gateway);
  if (!co_await openTunnel(client, gateway, gatewayReader, targetHost, token)) co_return;
  co_await splice(client, clientReader, gateway, gatewayReader);
}

}  // namespace korvel
