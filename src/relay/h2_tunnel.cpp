// Tunnel mode over HTTP/2 (KORVEL_EGRESS_HTTP2): the tunnel is a stream of
// one of its loop's sessions to the gateway (net/h2_session.hpp), opened by
// a CONNECT. From the client's side nothing differs from a tunnel over its
// own connection: the same 200, the same refusals, half-closes and resets.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/client_response.hpp"
#include "http/h2_connect.hpp"
#include "http/refusal_body.hpp"
#include "net/h2_session.hpp"
#include "net/lean_task.hpp"
#include "net/tls_io.hpp"
#include "relay/connection.hpp"
#include "relay/relay.hpp"
#include "relay/tunnel_gateways.hpp"
#include "util/secret.hpp"

namespace korvel {

namespace {

// A refusal's body is passed on with what of it arrives within this time,
// as over HTTP/1.1.
constexpr auto kRefusalBodyTime = std::chrono::seconds(1);

// Whether the connection speaks HTTP/2: a TLS one whose handshake picked
// h2; a plain one always (prior knowledge).
bool speaksH2(net::Stream& s) {
  if (!s.isTls()) return true;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(s.ssl(), &proto, &len);
  return len == 2 && std::memcmp(proto, "h2", 2) == 0;
}

// A direction's end, told on every way out of its task, with what it moved.
struct Told {
  net::OneWayDone& done;
  net::CopyResult result;
  ~Told() { done.oneWayDone(result); }
};

// Client -> gateway: what the client sent after its CONNECT head, then what
// it sends, into the stream's send buffer as the gateway's flow control
// empties it; the client's end of data ends the stream's sending side, a
// reset resets the stream. A lean task, as the directions over HTTP/1.1 are.
net::LeanTask toGateway(net::Loop& loop, net::BufferedReader& src, net::h2::Tunnel& t,
                        net::OneWayDone& done) {
  Told told{done, {}};
  net::Stream& client = src.stream();
  // The read-ahead buffer goes before any wait when it holds nothing (4 KiB
  // more per idle tunnel otherwise, measured: 6.9 against 2.75 KiB).
  if (src.buffered().empty()) src.discard();
  net::Turn turn;
  while (!t.closed()) {
    if (t.room() == 0) {
      co_await net::h2::Tunnel::roomOrEnd(t);
      continue;
    }
    if (turn.spent(loop, told.result.bytes)) {
      co_await net::ready(loop);
      turn.restart(told.result.bytes);
      continue;
    }
    if (!src.buffered().empty()) {
      const std::size_t n = std::min(t.room(), src.buffered().size());
      std::memcpy(t.space(), src.buffered().data(), n);
      src.consume(n);
      if (src.buffered().empty()) src.discard();
      t.added(n);
      told.result.bytes += n;
      continue;
    }
    const net::TlsIo r = net::readAtHand(client.fd(), nullptr, t.space(), t.room());
    if (r.status == net::TlsIo::done) {
      t.added(r.bytes);
      told.result.bytes += r.bytes;
      continue;
    }
    if (r.status == net::TlsIo::wantRead) {
      t.trim();  // an idle tunnel keeps no send buffer
      if (co_await net::ready(client, net::Wait::read)) {
        told.result.readError = asio::error::operation_aborted;
        break;
      }
      continue;
    }
    told.result.readError = r.error;
    if (r.status == net::TlsIo::closed) {
      t.endSending();
      // A client that has closed looks the same as one that has only
      // half-closed, until its connection is reset (the keep-alive probes
      // find a client that has gone): that resets the stream too, rather
      // than leaving it to a gateway that may never end its side. The wait
      // ends on a reset, on the hang-up once the other direction
      // has half-closed the client too, or when the tunnel ends otherwise.
      t.trim();
      if (!t.closed()) {
        co_await net::ready(client, net::Wait::error);
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(client.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 && !t.closed()) {
          told.result.readError = std::error_code(err, std::system_category());
          t.reset(net::h2::Reset::connectError);
          client.abort();
        }
      }
    } else {
      // The client reset its connection: the stream is reset too.
      t.reset(net::h2::Reset::connectError);
      client.abort();
    }
    break;
  }
  src.discard();
}

// Gateway -> client: what the stream receives, written to the client as it
// comes, the stream's window opening as it is written; the gateway's end of
// data half-closes the client, a reset (or a session that broke) resets it.
// What came before an end or a reset is passed on first.
net::LeanTask toClient(net::Loop& loop, net::h2::Tunnel& t, net::Stream& client, net::OneWayDone& done) {
  Told told{done, {}};
  net::Turn turn;
  for (;;) {
    const std::string_view chunk = t.received();
    if (chunk.empty()) {
      if (t.remoteEnded()) {
        ::shutdown(client.fd(), SHUT_WR);
        break;
      }
      if (t.closed()) {
        client.abort();
        break;
      }
      co_await net::h2::Tunnel::newsOrEnd(t);
      continue;
    }
    if (turn.spent(loop, told.result.bytes)) {
      co_await net::ready(loop);
      turn.restart(told.result.bytes);
      continue;
    }
    const ssize_t n = ::send(client.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      told.result.bytes += static_cast<std::uint64_t>(n);
      t.written(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (co_await net::ready(client, net::Wait::write)) {
        told.result.writeError = asio::error::operation_aborted;
        break;
      }
      continue;
    }
    // The client is gone, or reset its connection: so is the stream.
    told.result.writeError = std::error_code(errno, std::system_category());
    t.reset(net::h2::Reset::connectError);
    client.abort();
    break;
  }
}

}  // namespace

net::awaitable<TunnelGateway::Asked> Connection::Http2Gateway::ask() {
  net::h2::Sessions& sessions = c_.loop_.h2();
  sessions.idleTime = c_.relay_.h2IdleTime;
  // A stream the gateway did not process goes again on another session.
  const net::h2::Session* refusedOn = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<net::h2::Session> session = sessions.usable(refusedOn);
    while (!session) {
      if (sessions.opening()) {
        // Another tunnel of this loop dials the session: this one waits for it.
        std::string failure = co_await sessions.opened();
        if (!failure.empty()) {
          logFailure(*c_.relay_.log, Failure::gatewayUnreachable, failure);
          co_await c_.refuseUnreachable();
          co_return Asked::over;
        }
        if (sessions.knownHttp1()) co_return Asked::http1;  // a dial of its own
        session = sessions.usable(refusedOn);
        continue;
      }
      sessions.openingBegins();
      auto dialed = co_await c_.relay_.dialGateway(c_.loop_, net::Clock::now() + kDialDeadline, true);
      if (!dialed) {
        sessions.openingEnds(dialed.error().text);
        logFailure(*c_.relay_.log, Failure::gatewayUnreachable, dialed.error().text);
        co_await c_.refuseUnreachable();
        co_return Asked::over;
      }
      if (!speaksH2(*dialed)) {
        // The gateway picked HTTP/1.1: this connection carries this tunnel
        // as it would without HTTP/2, and the loop's next ones dial so too.
        sessions.pickedHttp1();
        sessions.openingEnds({});
        c_.gateway_.emplace(std::move(*dialed));
        c_.gatewayReader_.emplace(*c_.gateway_);
        co_return Asked::http1;
      }
      session = sessions.add(std::move(*dialed));
      sessions.openingEnds({});
    }
    c_.h2_ = std::make_unique<net::h2::Tunnel>();
    refusedOn = session.get();
    const H2Ask asked = co_await c_.askOverH2(std::move(session), attempt == 0);
    if (asked == H2Ask::open) co_return Asked::open;
    if (asked == H2Ask::over) co_return Asked::over;
    c_.h2_.reset();
  }
  // Both tries went to sessions that took no stream after all (one that
  // broke on its first write, say): the client hears of it as of any dial
  // that failed.
  logFailure(*c_.relay_.log, Failure::gatewayUnreachable, "http2: no session took the stream");
  co_await c_.refuseUnreachable();
  co_return Asked::over;
}

void Connection::Http2Gateway::carry() {
  toGateway(c_.loop_, c_.clientReader_, *c_.h2_, c_.toGateway_);
  toClient(c_.loop_, *c_.h2_, c_.client_, c_.toClient_);
}

net::awaitable<void> Connection::refuseUnreachable() {
  ended(metrics::Request::tunnelGatewayUnreachable);
  wipe(token_);
  request_.reset();
  enter(Phase::ending);
  co_await plainError(client_, Failure::gatewayUnreachable);
}

// A coroutine of its own, as openTunnel is: the header block, the token's
// copy in it and the refusal's body are gone before the tunnel settles down.
net::awaitable<Connection::H2Ask> Connection::askOverH2(std::shared_ptr<net::h2::Session> session,
                                                        bool mayAskAgain) {
  net::h2::Tunnel& t = *h2_;
  enter(Phase::asking);
  http::H2Connect request(request_->host, token_);
  if (!t.open(std::move(session), request)) co_return H2Ask::again;
  {
    // A client that gives up before the answer cancels the stream (the
    // tunnel does, as it goes).
    net::ClientGoneWatch clientGone(loop_, client_, t.changed());
    for (;;) {
      t.changed().rearm();
      if (clientGone.peerGone()) co_return H2Ask::over;
      if (t.status() != 0 || t.closed()) break;
      while (!t.changed().fired()) co_await t.changed().wait();
    }
  }
  if (t.status() == 0) {
    // Not processed by the gateway (refused, or above a GOAWAY's last
    // stream id): nothing has reached the client, so the request goes once
    // more, on another session. A session that broke ends its tunnels.
    if (mayAskAgain && t.refused()) co_return H2Ask::again;
    if (t.sessionFailedEarly()) {
      // The gateway does not speak HTTP/2 (h2c), or closed at once: a failed dial.
      logFailure(*relay_.log, Failure::gatewayUnreachable, t.failure());
      ended(metrics::Request::tunnelGatewayUnreachable);
      co_await plainError(client_, Failure::gatewayUnreachable);
    } else {
      ended(metrics::Request::tunnelBadResponse);
      co_await plainError(client_, Failure::badResponse);
    }
    co_return H2Ask::over;
  }
  answered();
  if (t.status() != 200) {
    // The status, and what of the body arrives within 1 s.
    std::string body;
    net::Deadline deadline(client_.executor(), net::Clock::now() + kRefusalBodyTime);
    for (;;) {
      t.changed().rearm();
      while (t.hasReceived()) {
        const std::string_view chunk = t.received();
        body.append(chunk.substr(
            0, http::RefusalBody::kBodyLimit - std::min(body.size(), http::RefusalBody::kBodyLimit)));
        t.written(chunk.size());
      }
      if (body.size() >= http::RefusalBody::kBodyLimit || t.remoteEnded() || t.closed()) break;
      if (!co_await t.changed().wait(deadline)) break;
    }
    const int status = t.status();
    ended(metrics::refusalRow(status));
    h2_.reset();  // the stream is over for us: reset if the gateway has not ended it
    co_await plainError(client_, status, body);
    co_return H2Ask::over;
  }
  ended(metrics::Request::tunnelOpened);
  if (co_await client_.writeAll(http::kConnectionEstablished.data(), http::kConnectionEstablished.size())) {
    co_return H2Ask::over;
  }
  co_return H2Ask::open;
}

}  // namespace korvel
