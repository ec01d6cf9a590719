// Taking the next connection from a listening socket onto the event loop
// that serves it.
#pragma once

#include <optional>
#include <system_error>

#include "net/asio.hpp"
#include "net/event_loops.hpp"

namespace korvel::net {

// A connection taken from the listener, on the loop that serves it; no
// socket and no error when it was lost on the way (a descriptor that could
// not move between pollers).
struct Accepted {
  std::error_code ec;
  std::optional<tcp::socket> socket;
  EventLoops::Lease place;
};

// The next connection, on the loop that serves it.
//
// While connections are waiting they are taken by hand, one after another,
// each straight onto its loop. Asio's accept would take a pass through the
// loop's queue for each even when it need not wait, which under load puts
// every accept behind the loop's other work: set-up p99 with 32 at a time
// grew by 10-20 % that way.
//
// When none is waiting, Asio's accept waits for one without re-arming the
// poller, which a wait of our own would cost. It accepts onto this loop,
// and the connection moves only if another loop should take it. Choosing
// the loop when the wait begins instead costs connections one at a time
// more than it saves: the tunnel before is often still counted then.
awaitable<Accepted> acceptNext(tcp::acceptor& listener, EventLoops& loops, asio::io_context& here,
                               tcp protocol);

}  // namespace korvel::net
