// Opening TCP connections to the gateway: name resolution on threads of its
// own (so that one slow lookup never holds up another connection's),
// a time limit for resolution and connect together, keep-alive, and a
// fallback between the address families when a name has both.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/asio.hpp"
#include "net/socket_options.hpp"
#include "util/result.hpp"

namespace korvel::net {

class LookupQueue;

// The threads a dialer's lookups by name run on, started with its first
// such lookup: a relay whose gateway is an IP address never starts them.
class Lookups {
 public:
  Lookups();
  // Waits for the lookups in progress (see LookupQueue). The relay ends with
  // _exit and never destroys its own, so a lookup stuck in getaddrinfo
  // never holds up its exit.
  ~Lookups();
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;
  // Safe from any thread.
  LookupQueue& queue();

 private:
  std::once_flag started_;
  std::unique_ptr<LookupQueue> queue_;
};

struct Dialer {
  std::chrono::milliseconds timeout{10'000};  // resolution and connect together
  KeepAlive keepAlive{std::chrono::seconds(30), std::chrono::seconds(15), 9};
  std::chrono::milliseconds fallbackDelay{300};  // head start of the first address family
  // Shared by the copies of a dialer.
  std::shared_ptr<Lookups> lookups = std::make_shared<Lookups>();
};

// Connects to address ("host:port", "[v6]:port"), giving up at the earlier of
// deadline and the dialer's own timeout. The addresses of each family are
// tried in order, each within attemptDeadline. Runs on the caller's event loop.
awaitable<Result<tcp::socket>> dial(const Dialer& dialer, std::string address, Clock::time_point deadline);

// Below this, an address's share of the time is raised to it (or to all
// that is left), since a connect slower than a couple of round trips to a
// distant host would fail anyway.
inline constexpr std::chrono::milliseconds kMinAttemptTime{2'000};

// When the connect to one address is given up: an equal share of the time
// left until limit for each of the addresses still to try (this one
// included), so that a first address that never answers cannot take the
// whole dial from the ones after it.
Clock::time_point attemptDeadline(Clock::time_point now, Clock::time_point limit, std::size_t addressesLeft);

}  // namespace korvel::net
