// Notices a client that has gone while the relay waits on the gateway: it
// watches the client's socket and, once its peer has closed or reset the
// connection, stops both of the connection's streams (shut down, waits
// cancelled; the owner still closes them), so that whatever waits on either
// (now or later) ends at once instead of for as long as the gateway holds
// its side or the client keeps its half open. The client's socket is never
// read from. This is not a
// deadline: a client that stays is waited for as long as the gateway takes.
//
// A client that has only half-closed looks the same from here, so the watch
// lasts only while the gateway is silent: its user ends it at the gateway's
// first byte. From then on the client gets whatever the gateway sends, and
// a client that has really gone is found by the write that fails.
#pragma once

#include "net/asio.hpp"
#include "net/stream.hpp"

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
  ClientGoneWatch(Stream& gateway, Stream& client);
  ClientGoneWatch(const ClientGoneWatch&) = delete;
  ClientGoneWatch& operator=(const ClientGoneWatch&) = delete;
  // Stops watching; the streams are left as they are.
  ~ClientGoneWatch();
  // Stops watching before the destructor does, once the gateway has
  // answered. peerGone() keeps what it said until then.
  void end();
  // The client closed or reset its connection (and both streams were stopped).
  bool peerGone() const { return peerGone_; }

 private:
  friend struct HangUpSweep;
  Stream& gateway_;
  Stream& client_;
  bool peerGone_ = false;
  bool listed_ = false;
  ClientGoneWatch* prev_ = nullptr;  // the loop's list of watches
  ClientGoneWatch* next_ = nullptr;
};

}  // namespace korvel::net
