// Tunnel mode: CONNECT through the gateway, then bytes both ways.
#include <optional>
#include <utility>

#include "http/chunked.hpp"
#include "http/gateway_request.hpp"
#include "http/head_parser.hpp"
#include "http/proxy_writer.hpp"
#include "net/client_gone.hpp"
#include "net/deadline.hpp"
#include "net/one_way.hpp"
#include "net/wakeup.hpp"
#include "relay/modes.hpp"
#include "relay/read_head.hpp"
#include "relay/relay.hpp"

namespace korvel {

namespace {

constexpr std::size_t kRefusalBodyLimit = 4096;
constexpr std::uint64_t kDrainBytes = 64 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Up to kRefusalBodyLimit bytes of a refusal's body, as framed. Past them,
// a body that would leave the connection open (chunked, or a length with
// keep-alive) is read and dropped, but only up to kDrainBytes or for
// kDrainTime, whichever ends first: a gateway that sends an endless or huge
// body must not keep the client waiting for the part it will never see.
// A read error just ends the reading with what was read so far.
net::awaitable<std::string> readRefusalBody(net::BufferedReader& reader, const http::Response& reply) {
  std::string body;
  if (reply.framing == http::Framing::none) co_return body;
  const bool chunked = reply.framing == http::Framing::chunked;
  const bool drains = chunked || (reply.framing == http::Framing::length && reply.keepAlive);
  std::uint64_t left = reply.framing == http::Framing::length ? reply.contentLength : net::kUnlimited;
  std::uint64_t drained = 0;
  std::optional<net::Deadline> drainDeadline;
  http::ChunkedDecoder decoder;
  while (left > 0) {
    const bool full = body.size() == kRefusalBodyLimit;
    if (full) {
      if (!drains || drained >= kDrainBytes) break;
      if (!drainDeadline) {
        drainDeadline.emplace(reader.stream().socket().get_executor(), net::Clock::now() + kDrainTime);
      }
    }
    std::string_view in = reader.buffered();
    if (in.empty()) {
      if (co_await reader.fill(drainDeadline ? &*drainDeadline : nullptr)) break;
      continue;
    }
    std::string_view data;
    std::size_t used = 0;
    bool end = false;
    if (chunked) {
      auto step = decoder.feed(in);
      if (step.state == http::ChunkedDecoder::State::data) data = step.data;
      used = step.consumed;
      end = step.state == http::ChunkedDecoder::State::done ||
            step.state == http::ChunkedDecoder::State::failed;
    } else {
      used = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), left));
      data = in.substr(0, used);
      left -= used;
    }
    body.append(data.substr(0, kRefusalBodyLimit - body.size()));
    if (full) drained += used;
    reader.consume(used);
    if (end) break;
  }
  co_return body;
}

// Two copy tasks and a counter of two: the connection's task waits until it
// reaches zero. Each task counts down once, on whichever way it ends.
// The last count resumes the connection's task at once, so nothing may
// follow it here: that task may end and destroy this object before it returns.
class BothWays final : public net::OneWayDone {
 public:
  void oneWayDone(const net::CopyResult&) override {
    if (--left_ == 0) allDone_.notify();
  }
  net::Wakeup& allDone() { return allDone_; }

 private:
  int left_ = 2;
  net::Wakeup allDone_;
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
    // gateway connection is closed, which ends whatever waits on it below.
    // The client's own bytes (a TLS hello) stay unread for the tunnel.
    net::ClientGoneWatch clientGone(gateway.socket(), client.socket());
    for (;;) {
      {
        std::string request = http::connectRequest(targetHost, token);
        // A failed write shows up as an unreadable reply just below.
        co_await gateway.writeAll(request.data(), request.size());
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
    http::ResponseParser parser("CONNECT");
    const bool read = co_await readHead(gatewayReader, parser);
    if (read) {
      status = parser.response().status;
      if (status != 200) refusal = co_await readRefusalBody(gatewayReader, parser.response());
    }
    if (clientGone.peerGone()) co_return false;
    if (!read) {
      co_await plainError(client, Failure::badResponse);
      co_return false;
    }
  }
  if (status != 200) {
    co_await plainError(client, status, refusal);
    co_return false;
  }
  co_return !co_await client.writeAll(kEstablished.data(), kEstablished.size());
}

net::awaitable<void> splice(net::Stream& client, net::BufferedReader& clientReader, net::Stream& gateway,
                            net::BufferedReader& gatewayReader) {
  BothWays both;
  net::startOneWay(clientReader, gateway, both);
  net::startOneWay(gatewayReader, client, both);
  while (!both.allDone().fired()) co_await both.allDone().wait();
}

}  // namespace korvel
