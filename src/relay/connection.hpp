// One client connection, from accept to close: everything it holds, and the
// phase it is in. It lives on one loop (net/loop.hpp) for its whole life, in
// one object that its task's completion owns, so that the task's own frame
// keeps little more than where it waits.
//
// The phases, in order (a connection may end from any of them):
//   readingHead  the request head, within 30 s; TRACE and origin-form
//                requests are refused here, before the token is read;
//   dialling     the token is read, the gateway connection dialled (TCP,
//                and TLS for an https gateway) or a ready one taken;
//   asking       tunnel mode: the CONNECT is out, the gateway's answer awaited;
//   open         the tunnel is open and its two directions run, each
//                half-closing its destination when its source ends (a reset
//                on either side resets both instead, as they close); or
//                (forward mode) the request goes out and its reply comes back
//                unchanged (a reply that breaks off resets the client too);
//   ending       both directions are over, or the client got an answer of the
//                relay's own (then the close lingers: lingeringClose), and
//                the connection closes.
// From accept until open, the connection counts as being set up on its loop
// (the loop's transfers take short turns meanwhile); while dialling or
// asking, as on its way to the gateway (the loop's ready connections are
// refilled later). In forward mode, open begins once the gateway is
// connected, before the request head is written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "http/head_parser.hpp"
#include "net/buffered_reader.hpp"
#include "net/event.hpp"
#include "net/h2_session.hpp"
#include "net/loop.hpp"
#include "net/one_way.hpp"
#include "net/stream.hpp"
#include "relay/tunnel_gateway.hpp"

namespace korvel {

struct relay;

// Reads through reader until parser has a whole message head: true when it
// has, false when the head is malformed or the connection ended or failed
// first (or the deadline, when there is one, passed). Bytes after the head
// stay in the reader.
net::awaitable<bool> readHead(net::BufferedReader& reader, http::HeadReader& parser,
                              net::Deadline* deadline = nullptr);

// Whether a read of the gateway's reply that found nothing shows a
// connection the gateway had closed or reset before it saw the request: the
// end of data, or a reset, before any byte.
bool deadBeforeReply(const std::error_code& ec, const net::BufferedReader& gatewayReader);

class Connection {
 public:
  enum class Phase : std::uint8_t { readingHead, dialling, asking, open, ending };

  Connection(const relay& r, net::Loop& loop, net::tcp::socket socket);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Leaves the loop's counts of its phase; the gateway connection closes,
  // then the client's.
  ~Connection();

  // Everything that happens to the connection: read the request within
  // 30 s, refuse TRACE, check its form, read the token, dial the gateway
  // within 15 s (or take a ready connection), then tunnel or forward. The
  // connection must outlive the task.
  net::awaitable<void> handle();

  Phase phase() const { return phase_; }

 private:
  // The end of one direction, told to its connection.
  class DirectionEnd final : public net::OneWayDone {
   public:
    explicit DirectionEnd(Connection& c) : connection_(c) {}
    void oneWayDone(const net::CopyResult&) override;

   private:
    Connection& connection_;
  };

  // Moves to phase next, and the loop's counts with it.
  void enter(Phase next);
  // How the request ended, for the metrics: counted once, on this loop.
  void ended(metrics::Request row) { loop_.counts().request(row); }
  // The gateway's first answer to the request has come.
  void answered() { loop_.counts().answer.observe(net::Clock::now() - acceptedAt_); }
  net::awaitable<bool> readRequest();
  // Reads the token into token_; false once the failure is logged.
  bool readToken();
  // Connects gateway_ (a ready connection when mayTakeReady and one is
  // there: ready then says so); false once the failure is logged.
  net::awaitable<bool> dial(bool mayTakeReady, bool& ready);
  // Tunnel mode up to the client's 200: true when the tunnel is open.
  // redial: the gateway connection was a ready one, replaced once should it
  // prove dead before the reply.
  net::awaitable<bool> openTunnel(std::string_view targetHost, bool redial);
  // Forward mode: the rewritten request out, with its body, and the reply
  // back unchanged (forward.cpp). The request goes as soon as the head it
  // becomes is written, and the token, and every copy of it, as soon as that
  // head is out (with redial, once it is answered).
  net::awaitable<void> forward(std::unique_ptr<http::Request> req, bool redial);

  // The two gateway sides of a tunnel (tunnel_gateway.hpp): a connection
  // of its own (HTTP/1.1), or a stream of one of the loop's HTTP/2 sessions
  // (h2_tunnel.cpp).
  class Http1Gateway;
  class Http2Gateway;
  // HTTP/2: up to the client's answer, on a session that takes the stream
  // (h2_tunnel.cpp). again: the gateway did not process the stream; the
  // request may go once more, on another session.
  enum class H2Ask : std::uint8_t { open, over, again };
  net::awaitable<H2Ask> askOverH2(std::shared_ptr<net::h2::Session> session, bool mayAskAgain);
  net::awaitable<void> refuseUnreachable();

  const relay& relay_;  // the configuration, read by every connection
  net::Loop& loop_;     // the loop the connection lives on, and all it uses of it
  // When it was accepted: its time to the gateway's answer is counted from here.
  net::Clock::time_point acceptedAt_;
  // ending until handle() starts on the connection's loop and counts it as
  // being set up there.
  Phase phase_ = Phase::ending;
  std::uint8_t directionsLeft_ = 0;  // of the tunnel's two, still running

  // The client's connection, declared before the gateway's so that it is
  // closed after it, on every way out.
  net::Stream client_;
  // The client's read-ahead: the request head, then whatever the client
  // sent after it (a tunnel's first bytes, a request body).
  net::BufferedReader clientReader_;
  // The parsed request, only as long as it is needed: a request that waits
  // for the gateway costs about what its head holds (a tunnel keeps only
  // its target host by then), and a long-lived tunnel keeps none of it.
  std::unique_ptr<http::Request> request_;
  // The session token, from its reading until the request that carries it
  // is out (or answered, on a ready connection); wiped then, and on every
  // way out before that: an idle tunnel holds no copy of the secret.
  std::string token_;
  // The gateway's connection, once dialled or taken from the loop's ready ones.
  std::optional<net::Stream> gateway_;
  // Its read-ahead: the reply head, then the first bytes of the tunnel back.
  std::optional<net::BufferedReader> gatewayReader_;
  // Or the tunnel's stream, when an HTTP/2 session carries it.
  std::unique_ptr<net::h2::Tunnel> h2_;
  // The tunnel's directions, each a lean task of its own (net/one_way.hpp)
  // that tells its end here: client -> gateway, and gateway -> client.
  DirectionEnd toGateway_{*this};
  DirectionEnd toClient_{*this};
  // Notified once both directions have ended.
  net::Event bothEnded_;
};

}  // namespace korvel
