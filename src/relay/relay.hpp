// The relay: its one configuration record, built once at start-up and only
// read afterwards by every connection, and the operations on it that carry a
// client connection from accept to close.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/url.hpp"
#include "log/logger.hpp"
#include "net/asio.hpp"
#include "net/buffered_reader.hpp"
#include "net/dialer.hpp"
#include "net/event_loops.hpp"
#include "net/h2_session.hpp"
#include "net/stream.hpp"
#include "net/tls.hpp"
#include "relay/failures.hpp"
#include "relay/ready_pool.hpp"
#include "util/result.hpp"

namespace korvel {

// Keep-alive on client connections: first probe after 15 s idle, then every
// 15 s, 9 probes.
inline const net::KeepAlive clientKeepAlive{std::chrono::seconds(15), std::chrono::seconds(15), 9};

// How long a connection's dial of the gateway (TCP, and TLS when it speaks it) may take.
inline constexpr auto kDialDeadline = std::chrono::seconds(15);

// The most ready connections KORVEL_EGRESS_PRECONNECT may ask for.
inline constexpr unsigned kMaxPreconnect = 64;

// The most event loops KORVEL_EGRESS_THREADS may ask for by number.
inline constexpr unsigned kMaxThreads = 64;

struct relay {
  http::Url gateway;         // scheme "http" or "https", non-empty host
  std::string tokenFile;     // never empty
  net::TlsConfig tlsConfig;  // used for an https gateway only
  log::Logger* log = nullptr;
  net::Dialer dialer;
  // Ready connections to the gateway (KORVEL_EGRESS_PRECONNECT); none when unset.
  std::shared_ptr<ReadyPools> readyPools;
  // Tunnels as streams of HTTP/2 sessions to the gateway (KORVEL_EGRESS_HTTP2).
  bool http2 = false;
  // How long such a session stays without tunnels.
  std::chrono::milliseconds h2IdleTime{
      std::chrono::duration_cast<std::chrono::milliseconds>(net::h2::kIdleSession)};

  // Accepts connections until accepting fails, on every loop (the listener
  // belongs to the first; the others accept on descriptors of their own for
  // the same socket), and starts each on the loop that EventLoops::place
  // chooses. Returns an error, or nothing once the listener is closed and
  // the other loops have stopped accepting.
  net::awaitable<Status> serve(net::tcp::acceptor& listener, net::EventLoops& loops) const;
  // One loop's accepting, on `listener`, which belongs to loop `here`:
  // until the listener is closed or its wait cancelled, accepting fails, or
  // goOn() says no (asked before each accept). `pause` waits out a shortage
  // of descriptors or memory.
  net::awaitable<Status> acceptOn(net::tcp::acceptor& listener, asio::steady_timer& pause,
                                  net::EventLoops& loops, std::size_t here,
                                  const std::function<bool()>& goOn) const;

  // The session token: the token file's content without surrounding white space.
  Result<std::string> token() const;

  // A connection to the gateway, TCP or TLS, ready by deadline or an error,
  // for a connection of loop; counted on the loop by its result and time.
  // With offerH2, an https gateway's handshake offers h2 before http/1.1.
  net::awaitable<Result<net::Stream>> dialGateway(net::Loop& loop, net::Clock::time_point deadline,
                                                  bool offerH2 = false) const;
  // The dial itself, uncounted.
  net::awaitable<Result<net::Stream>> dialOnce(net::Loop& loop, net::Clock::time_point deadline,
                                               bool offerH2) const;

  // The connection a request goes out on: a ready one of this event loop
  // when mayTakeReady and one is there (taken then says so), else a dial
  // as above. Every call counts as a request that keeps the ready
  // connections coming.
  net::awaitable<Result<net::Stream>> gatewayFor(net::Loop& loop, bool mayTakeReady,
                                                 net::Clock::time_point deadline, bool& taken) const;

  // After a ready connection proved dead before any byte of the reply: a
  // fresh dial in its place, or false once the failure is logged.
  net::awaitable<bool> replaceDead(net::Loop& loop, net::Stream& gateway) const;
};

// The gateway's address for dialling: the URL's host as written when it has
// a port, else the host name with the scheme's default port.
std::string gatewayAddress(const http::Url& gateway);

// Writes one plain-text error response and ends the sending side (the
// stream notes it: sendingEnded()); write errors are ignored. The caller
// closes the connection afterwards, with a lingeringClose.
net::awaitable<void> plainError(net::Stream& conn, int status, std::string_view body);

// After plainError: reads and drops what the client still sends until it
// closes or resets its connection, for at most 2 s, before the caller
// closes it; past 1 MiB it reads no more and only waits out the time.
// Closed with input unread, the connection would end with a reset at once,
// which may overtake the answer: a client still sending its body sees its
// send fail before it reads why.
net::awaitable<void> lingeringClose(net::Stream& client, net::BufferedReader& clientReader);

// The response of f's row in the failure table.
net::awaitable<void> plainError(net::Stream& conn, Failure f);

struct FromEnv {
  relay r;
  std::string listenAddress;
  // How many event loops to run (KORVEL_EGRESS_THREADS): as set, one per
  // usable CPU for "auto", else net::defaultLoopCount(). Fewer run when the
  // limit on open files leaves too few descriptors (net::loopsThatFit).
  unsigned eventLoops = 1;
  // Where the metrics endpoint listens (KORVEL_EGRESS_METRICS_LISTEN);
  // empty for none, and then nothing is counted that costs anything.
  std::string metricsListen;
};

// Reads the environment into a relay record and the listen address.
Result<FromEnv> fromEnv(log::Logger& log);

Result<relay> newRelay(std::string_view gatewayUrl, std::string_view tokenFile, log::Logger& log);

}  // namespace korvel
