// The connection's two gateway sides of a tunnel (tunnel_gateway.hpp). Each
// is a reference to its connection and little more, made in the frame of
// the connection's task; what they use is the connection's.
#pragma once

#include "relay/connection.hpp"
#include "relay/tunnel_gateway.hpp"

namespace korvel {

// A connection of its own to the gateway, speaking HTTP/1.1 (connection.cpp).
class Connection::Http1Gateway final : public TunnelGateway {
 public:
  // redial: the connection was a ready one (Connection::openTunnel).
  Http1Gateway(Connection& c, const bool& redial) : c_(c), redial_(redial) {}
  net::awaitable<Asked> ask() override;
  void carry() override;
  void carried() override;

 private:
  Connection& c_;
  const bool& redial_;
};

// A stream of one of the loop's HTTP/2 sessions (h2_tunnel.cpp). Its ask
// finds or opens the session, the dial included.
class Connection::Http2Gateway final : public TunnelGateway {
 public:
  explicit Http2Gateway(Connection& c) : c_(c) {}
  net::awaitable<Asked> ask() override;
  void carry() override;
  void carried() override {}

 private:
  Connection& c_;
};

}  // namespace korvel
