// Notices a client that has gone while the relay waits on the gateway: it
// watches the client's socket and, once its peer has closed or reset the
// connection, closes the gateway's socket, so that whatever waits on the
// gateway (now or later) ends at once instead of for as long as the gateway
// holds its side. The client's socket is never read from. This is not a
// deadline: a client that stays is waited for as long as the gateway takes.
#pragma once

#include "net/asio.hpp"

namespace korvel::net {

// How often the clients being watched are looked at. Asio's reactor cannot
// wait for a peer's hang-up alone, and waiting for readability would also
// fire for data that must stay unread (the start of a tunnel, a pipelined
// request).
inline constexpr auto kHangUpCheck = std::chrono::milliseconds(250);

// Every watch of one event loop is looked at by one timer of that loop, in
// one sweep; a watch itself only joins and leaves the loop's list. So a short
// connection, whose gateway answers long before the first sweep, pays for no
// timer, allocation or system call of its own. Create and destroy a watch on
// the loop that runs its connection.
class ClientGoneWatch {
 public:
  ClientGoneWatch(tcp::socket& gateway, tcp::socket& client);
  ClientGoneWatch(const ClientGoneWatch&) = delete;
  ClientGoneWatch& operator=(const ClientGoneWatch&) = delete;
  // Stops watching: a gateway socket still open stays open.
  ~ClientGoneWatch();
  // The client closed or reset its connection (and the gateway's was closed).
  bool peerGone() const { return peerGone_; }

 private:
  friend struct HangUpSweep;
  tcp::socket& gateway_;
  int clientFd_;
  bool peerGone_ = false;
  bool listed_ = false;
  ClientGoneWatch* prev_ = nullptr;  // the loop's list of watches
  ClientGoneWatch* next_ = nullptr;
};

}  // namespace korvel::net
