// The gateway side of one tunnel, as its client's connection uses it,
// whichever protocol carries it: a connection of its own that speaks
// HTTP/1.1 (connection.cpp), or a stream of one of the loop's HTTP/2
// sessions (h2_tunnel.cpp). The connection asks through it, then has it
// carry the tunnel's bytes; the request, the token and the client's
// connection stay the connection's.
#pragma once

#include <cstdint>

#include "net/asio.hpp"

namespace korvel {

class TunnelGateway {
 public:
  enum class Asked : std::uint8_t {
    open,   // the client has its 200: carry() runs the tunnel
    over,   // the client got an answer of the relay's own, or has gone
    http1,  // the gateway picked HTTP/1.1 for HTTP/2: the tunnel goes over a connection of its own
  };
  // Sends the tunnel's CONNECT and passes the answer on to the client.
  virtual net::awaitable<Asked> ask() = 0;
  // Starts the tunnel's two directions, each a task of its own that tells
  // the connection as it ends.
  virtual void carry() = 0;
  // Both directions have ended.
  virtual void carried() = 0;

 protected:
  ~TunnelGateway() = default;
};

}  // namespace korvel
