// Tunnel mode: CONNECT through the gateway, then bytes both ways.
#include <utility>

#include "http/client_response.hpp"
#include "http/gateway_request.hpp"
#include "http/head_parser.hpp"
#include "http/refusal_body.hpp"
#include "net/client_gone.hpp"
#include "net/deadline.hpp"
#include "net/event.hpp"
#include "net/one_way.hpp"
#include "relay/modes.hpp"
#include "relay/read_head.hpp"
#include "relay/relay.hpp"
#include "util/secret.hpp"

namespace korvel {

namespace {

// A refusal is passed on with what of its body arrives within this time
// after the reply head: a gateway whose body stalls, or that sends an endless
// or huge one, must not keep the client from hearing the status.
constexpr auto kRefusalBodyTime = std::chrono::seconds(1);

// Reads the refusal's body as far as its framing and the time allow. A read
// error, the end of data or the time running out just ends the reading with
// what was read so far.
net::awaitable<std::string> readRefusalBody(net::BufferedReader& reader, const http::Response& reply) {
  http::RefusalBody body(reply);
  if (body.done()) co_return std::string();
  net::Deadline deadline(reader.stream().executor(), net::Clock::now() + kRefusalBodyTime);
  while (!body.done()) {
    std::string_view in = reader.buffered();
    if (in.empty()) {
      if (co_await reader.fill(&deadline)) break;
      continue;
    }
    const std::size_t used = body.feed(in);
    reader.consume(used);
    if (used == 0) break;  // the body takes nothing more
  }
  co_return body.body();
}

// Two copy tasks and a counter of two: the connection's task waits until it
// reaches zero. Each task counts down once, on whichever way it ends; the
// last count wakes the connection's task, which resumes from the loop.
class BothWays final : public net::OneWayDone {
 public:
  void oneWayDone(const net::CopyResult&) override {
    if (--left_ == 0) allDone_.notify();
  }
  net::Event& allDone() { return allDone_; }

 private:
  int left_ = 2;
  net::Event allDone_;
};

}  // namespace

bool deadBeforeReply(const std::error_code& ec, const net::BufferedReader& gatewayReader) {
  if (!gatewayReader.buffered().empty()) return false;
  const bool system = ec.category() == std::system_category() || ec.category() == asio::system_category();
  return ec == asio::error::eof || (system && (ec.value() == ECONNRESET || ec.value() == EPIPE));
}

// A coroutine of its own so that its parser and strings are freed before the
// tunnel settles down: an idle tunnel keeps only what the copies need.
net::awaitable<bool> openTunnel(net::Stream& client, net::Stream& gateway, net::BufferedReader& gatewayReader,
                                std::string_view targetHost, std::string_view token, const relay* redial) {
  int status = 0;
  std::string refusal;
  {
    // A client that gives up while the gateway is silent ends the wait: the
    // connection is stopped, which ends whatever waits on it below.
    // The client's own bytes (a TLS hello) stay unread for the tunnel.
    net::ClientGoneWatch clientGone(gateway, client);
    for (;;) {
      {
        std::string request = http::connectRequest(targetHost, token);
        // A failed write shows up as an unreadable reply just below.
        co_await gateway.writeAll(request.data(), request.size());
        wipe(request);  // it carries the token; a retry builds it again
      }
      if (!redial) break;
      // The first read of the reply tells whether a ready connection was
      // still alive; whatever it brings stays in the reader for the head.
      const auto ec = co_await gatewayReader.fill();
      if (!deadBeforeReply(ec, gatewayReader) || clientGone.peerGone()) break;
      // The client has been told nothing yet: the same request goes out
      // once more, on a fresh connection in the dead one's place.
      if (!co_await std::exchange(redial, nullptr)->replaceDead(gateway)) {
        if (!clientGone.peerGone()) co_await plainError(client, Failure::gatewayUnreachable);
        co_return false;
      }
      if (clientGone.peerGone()) co_return false;
    }
    // The watch ends with the gateway's first byte: from then on its answer,
    // a refusal or the 200, reaches the client whatever the client has
    // closed of its own side since.
    if (gatewayReader.buffered().empty()) co_await gatewayReader.fillLean();
    if (clientGone.peerGone()) co_return false;
    clientGone.end();
    // Interim replies (a 100 Continue, a 102 Processing) are never the
    // answer: the final reply after them is.
    http::ResponseParser parser("CONNECT", http::Interim::skip);
    const bool read = co_await readHead(gatewayReader, parser);
    if (read) {
      status = parser.response().status;
      if (status != 200) refusal = co_await readRefusalBody(gatewayReader, parser.response());
    }
    if (!read) {
      co_await plainError(client, Failure::badResponse);
      co_return false;
    }
  }
  if (status != 200) {
    co_await plainError(client, status, refusal);
    co_return false;
  }
  co_return !co_await client.writeAll(http::kConnectionEstablished.data(),
                                      http::kConnectionEstablished.size());
}

net::awaitable<void> splice(net::Stream& client, net::BufferedReader& clientReader, net::Stream& gateway,
                            net::BufferedReader& gatewayReader) {
  BothWays both;
  net::startOneWay(clientReader, gateway, both);
  net::startOneWay(gatewayReader, client, both);
  while (!both.allDone().fired()) co_await both.allDone().wait();
  // A reset met after the other direction had already ended still reaches
  // the other side: its owner's close is a reset too.
  if (client.resetsOnClose() || gateway.resetsOnClose()) {
    client.resetOnClose();
    gateway.resetOnClose();
  }
}

}  // namespace korvel
