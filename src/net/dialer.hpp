// Opening TCP connections to the gateway: name resolution on a thread pool
// of its own (so that one slow lookup never holds up another connection's),
// a time limit for resolution and connect together, keep-alive, and a
// fallback between the address families when a name has both.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "net/asio.hpp"
#include "net/socket_options.hpp"
#include "util/result.hpp"

namespace korvel::net {

struct Dialer {
  std::chrono::milliseconds timeout{10'000};        // resolution and connect together
  KeepAlive keepAlive{std::chrono::seconds(30), std::chrono::seconds(15), 9};
  std::chrono::milliseconds fallbackDelay{300};     // head start of the first address family
};

// Connects to address ("host:port", "[v6]:port"), giving up at the earlier of
// deadline and the dialer's own timeout. Runs on the caller's event loop.
awaitable<Result<tcp::socket>> dial(const Dialer& dialer, std::string address, Clock::time_point deadline);

}  // namespace korvel::net
