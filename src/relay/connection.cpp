// One client connection (connection.hpp): its phases, the request's reading
// and the refusals before the token, the dial, and tunnel mode. Forward
// mode is in forward.cpp.
#include "relay/connection.hpp"

#include <utility>

#include "http/client_response.hpp"
#include "http/gateway_request.hpp"
#include "http/refusal_body.hpp"
#include "net/deadline.hpp"
#include "relay/relay.hpp"
#include "relay/tunnel_gateways.hpp"
#include "util/secret.hpp"

namespace korvel {

namespace {

constexpr auto kRequestDeadline = std::chrono::seconds(30);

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

bool settingUpIn(Connection::Phase p) { return p < Connection::Phase::open; }
bool askingIn(Connection::Phase p) {
  return p == Connection::Phase::dialling || p == Connection::Phase::asking;
}

}  // namespace

net::awaitable<bool> readHead(net::BufferedReader& reader, http::HeadReader& parser,
                              net::Deadline* deadline) {
  for (;;) {
    std::string_view in = reader.buffered();
    if (!in.empty()) {
      http::ParseStep step = parser.feed(in);
      reader.consume(step.consumed);
      if (step.state == http::ParseState::done) co_return true;
      if (step.state == http::ParseState::failed) co_return false;
    }
    // The parser has copied what it took, so the reader need not hold a
    // buffer while the client takes its time.
    if (co_await reader.fillLean(deadline)) co_return false;
  }
}

bool deadBeforeReply(const std::error_code& ec, const net::BufferedReader& gatewayReader) {
  if (!gatewayReader.buffered().empty()) return false;
  const bool system = ec.category() == std::system_category() || ec.category() == asio::system_category();
  return ec == asio::error::eof || (system && (ec.value() == ECONNRESET || ec.value() == EPIPE));
}

Connection::Connection(const relay& r, net::Loop& loop, net::tcp::socket socket)
    : relay_(r),
      loop_(loop),
      acceptedAt_(net::Clock::now()),
      client_(std::move(socket)),
      clientReader_(client_) {}

Connection::~Connection() {
  enter(Phase::ending);
  wipe(token_);
}

void Connection::enter(Phase next) {
  if (settingUpIn(phase_) && !settingUpIn(next)) loop_.setUpEnds();
  if (relay_.readyPools && askingIn(phase_) != askingIn(next)) {
    if (askingIn(next)) {
      relay_.readyPools->askingBegins(loop_);
    } else {
      relay_.readyPools->askingEnds(loop_);
    }
  }
  phase_ = next;
}

void Connection::DirectionEnd::oneWayDone(const net::CopyResult& result) {
  // A tunnel's bytes are counted as each direction ends, which keeps the
  // directions' frames as small as they are.
  metrics::Counts& counts = connection_.loop_.counts();
  (this == &connection_.toGateway_ ? counts.bytesToGateway : counts.bytesToClient).add(result.bytes);
  if (--connection_.directionsLeft_ == 0) connection_.bothEnded_.notify();
}

// Reads the request head within 30 s and answers the requests refused before
// the token is read: true when the request goes on, in request_. A coroutine
// of its own, so that its parser, deadline and waits take no room in the
// task's frame, which stays for a tunnel's whole life.
net::awaitable<bool> Connection::readRequest() {
  bool read = false;
  auto parser = std::make_unique<http::RequestParser>();
  {
    net::Deadline deadline(client_.executor(), net::Clock::now() + kRequestDeadline);
    read = co_await readHead(clientReader_, *parser, &deadline);
  }
  if (!read) {
    ended(metrics::Request::unreadableHead);
    co_return false;  // unreadable or too slow: silence
  }
  const http::Request& req = parser->request();

  // Refused before the token is read: the answer to a TRACE echoes the
  // request, and the request we would send carries the token. Compared
  // case-sensitively, as CONNECT is; "trace" is some other method to us.
  if (req.method == "TRACE") {
    ended(metrics::Request::trace);
    co_await plainError(client_, Failure::traceRefused);
    co_return false;
  }

  if (req.method != "CONNECT" && req.url.scheme.empty()) {
    ended(metrics::Request::originForm);
    co_await plainError(client_, Failure::originForm);
    co_return false;
  }
  request_ = std::make_unique<http::Request>(std::move(parser->request()));
  co_return true;
}

// A coroutine of its own, as readRequest is: what only the dial needs
// (its result before it moves into place) stays out of the task's frame.
net::awaitable<bool> Connection::dial(bool mayTakeReady, bool& ready) {
  auto dialed = co_await relay_.gatewayFor(loop_, mayTakeReady, net::Clock::now() + kDialDeadline, ready);
  if (!dialed) {
    logFailure(*relay_.log, Failure::gatewayUnreachable, dialed.error().text);
    co_return false;
  }
  gateway_.emplace(std::move(*dialed));
  gatewayReader_.emplace(*gateway_);
  co_return true;
}

net::awaitable<void> Connection::handle() {
  // Counted here, on the connection's own loop: the connection is made on
  // the loop that accepted it, which may be another, and these counts are
  // only ever written by their own loop.
  loop_.counts().accepted.add();
  loop_.setUpBegins();
  phase_ = Phase::readingHead;
  if (!co_await readRequest()) {
    // Unreadable (silence), or refused with an answer of the relay's own.
  } else if (!readToken()) {
    ended(request_->method == "CONNECT" ? metrics::Request::tunnelTokenUnavailable
                                        : metrics::Request::forwardTokenUnavailable);
    request_.reset();
    enter(Phase::ending);
    co_await plainError(client_, Failure::tokenUnavailable);
  } else {
    // A request with a body dials: were its connection dead, the body could
    // not be sent again. A ready connection that proves dead before any
    // byte of the reply (the gateway closed it just as it was taken) is
    // replaced once, by the mode that finds out.
    enter(Phase::dialling);
    const bool tunnel = request_->method == "CONNECT";
    const bool mayTakeReady = tunnel || request_->framing == http::Framing::none;
    // The parser takes the host from the target whenever the target names
    // one, and from the Host field otherwise, so the request's host is a
    // tunnel's target host. It is all of the request a tunnel needs: the
    // rest goes before the dial, not once the gateway has answered.
    if (tunnel) {
      std::string host = std::move(request_->host);
      *request_ = http::Request();
      request_->host = std::move(host);
    }
    bool ready = false;
    Http2Gateway overH2(*this);
    Http1Gateway overH1(*this, ready);
    TunnelGateway* side = nullptr;
    TunnelGateway::Asked asked = TunnelGateway::Asked::http1;
    if (tunnel && relay_.http2 && !loop_.h2().knownHttp1()) {
      side = &overH2;
      asked = co_await overH2.ask();
    }
    if (asked != TunnelGateway::Asked::http1) {
      // Asked as a stream of an HTTP/2 session, from the dial on.
    } else if (!gateway_ && !co_await dial(mayTakeReady, ready)) {
      side = nullptr;
      ended(tunnel ? metrics::Request::tunnelGatewayUnreachable
                   : metrics::Request::forwardGatewayUnreachable);
      request_.reset();
      enter(Phase::ending);
      co_await plainError(client_, Failure::gatewayUnreachable);
    } else if (!tunnel) {
      enter(Phase::open);
      co_await forward(std::move(request_), ready);
    } else {
      side = &overH1;
      asked = co_await overH1.ask();
    }
    if (side) {
      wipe(token_);
      request_.reset();  // nothing of the request is kept while the tunnel lasts
      enter(Phase::open);
      if (asked == TunnelGateway::Asked::open) {
        // Both directions run in tasks of their own; this task only waits
        // for them, in its frame, which stays for the tunnel's whole life.
        metrics::Gauge& tunnelsOpen = loop_.counts().tunnelsOpen;
        tunnelsOpen.add(1);
        directionsLeft_ = 2;
        side->carry();
        while (!bothEnded_.fired()) co_await bothEnded_.wait();
        side->carried();
        tunnelsOpen.add(-1);
      }
    }
  }
  enter(Phase::ending);
  if (client_.sendingEnded()) {
    // The client got an answer of the relay's own. The gateway's part is
    // over: its connection closes now, not after the client's linger.
    gatewayReader_.reset();
    gateway_.reset();
    request_.reset();
    co_await lingeringClose(client_, clientReader_);
  }
}

net::awaitable<TunnelGateway::Asked> Connection::Http1Gateway::ask() {
  c_.enter(Phase::asking);
  co_return co_await c_.openTunnel(c_.request_->host, redial_) ? Asked::open : Asked::over;
}

void Connection::Http1Gateway::carry() {
  net::startOneWay(c_.loop_, c_.clientReader_, *c_.gateway_, c_.toGateway_);
  net::startOneWay(c_.loop_, *c_.gatewayReader_, c_.client_, c_.toClient_);
}

void Connection::Http1Gateway::carried() {
  // A reset met after the other direction had already ended still reaches
  // the other side: its owner's close is a reset too.
  if (c_.client_.resetsOnClose() || c_.gateway_->resetsOnClose()) {
    c_.client_.resetOnClose();
    c_.gateway_->resetOnClose();
  }
}

bool Connection::readToken() {
  auto tok = relay_.token();
  if (!tok) {
    logFailure(*relay_.log, Failure::tokenUnavailable, tok.error().text);
    return false;
  }
  token_ = std::move(*tok);
  return true;
}

// A coroutine of its own so that its parser and strings are freed before the
// tunnel settles down: an idle tunnel keeps only what the copies need.
net::awaitable<bool> Connection::openTunnel(std::string_view targetHost, bool redial) {
  net::Stream& gateway = *gateway_;
  net::BufferedReader& gatewayReader = *gatewayReader_;
  int status = 0;
  std::string refusal;
  {
    // A client that gives up while the gateway is silent ends the wait: the
    // connection is stopped, which ends whatever waits on it below.
    // The client's own bytes (a TLS hello) stay unread for the tunnel.
    net::ClientGoneWatch clientGone(loop_, gateway, client_);
    for (;;) {
      {
        std::string request = http::connectRequest(targetHost, token_);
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
      redial = false;
      if (!co_await relay_.replaceDead(loop_, gateway)) {
        ended(metrics::Request::tunnelGatewayUnreachable);
        if (!clientGone.peerGone()) co_await plainError(client_, Failure::gatewayUnreachable);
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
    if (!gatewayReader.buffered().empty()) answered();
    // Interim replies (a 100 Continue, a 102 Processing) are never the
    // answer: the final reply after them is.
    http::ResponseParser parser("CONNECT", http::Interim::skip);
    const bool read = co_await readHead(gatewayReader, parser);
    if (read) {
      status = parser.response().status;
      if (status != 200) refusal = co_await readRefusalBody(gatewayReader, parser.response());
    }
    if (!read) {
      ended(metrics::Request::tunnelBadResponse);
      co_await plainError(client_, Failure::badResponse);
      co_return false;
    }
  }
  if (status != 200) {
    ended(metrics::refusalRow(status));
    co_await plainError(client_, status, refusal);
    co_return false;
  }
  ended(metrics::Request::tunnelOpened);
  co_return !co_await client_.writeAll(http::kConnectionEstablished.data(),
                                       http::kConnectionEstablished.size());
}

}  // namespace korvel
