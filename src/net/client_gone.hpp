// Notices a client that has gone while the relay waits on the gateway: it
// watches the client's socket and, once its peer has closed or reset the
// connection, closes the gateway's socket, so that whatever waits on the
// gateway (now or later) ends at once instead of for as long as the gateway
// holds its side. The client's socket is never read from. This is not a
// deadline: a client that stays is waited for as long as the gateway takes.
#pragma once

#include <memory>

#include "net/asio.hpp"

namespace korvel::net {

// How often the client is looked at. Asio's reactor cannot wait for a
// peer's hang-up alone, and waiting for readability would also fire for data
// that must stay unread (the start of a tunnel, a pipelined request).
inline constexpr auto kHangUpCheck = std::chrono::milliseconds(250);

class ClientGoneWatch {
 public:
  ClientGoneWatch(tcp::socket& gateway, tcp::socket& client);
  ClientGoneWatch(const ClientGoneWatch&) = delete;
  ClientGoneWatch& operator=(const ClientGoneWatch&) = delete;
  // Stops watching: a gateway socket still open stays open.
  ~ClientGoneWatch();
  // The client closed or reset its connection (and the gateway's was closed).
  bool peerGone() const { return state_->peerGone; }

 private:
  // Shared with the timer's handler, which may run after this object is
  // gone (the timer fired just as the work finished).
  struct State {
    State(tcp::socket& g, int c) : gateway(&g), clientFd(c), timer(g.get_executor()) {}
    tcp::socket* gateway;
    int clientFd;
    asio::steady_timer timer;
    bool peerGone = false;
  };
  static void arm(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

}  // namespace korvel::net
