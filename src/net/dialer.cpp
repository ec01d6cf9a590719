#include "net/dialer.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <vector>

#include "net/deadline.hpp"
#include "net/event.hpp"
#include "net/resolver.hpp"
#include "util/host_port.hpp"

namespace korvel::net {

namespace {

// Lookups waiting for a thread. Each waits at most its dial's 10 s, so
// only a resolver that has stopped answering fills this.
constexpr std::size_t kMaxWaitingLookups = 256;
// Lookups block in getaddrinfo, so they run on threads of their own and
// never on an event loop.
constexpr unsigned kLookupThreads = 4;

std::string lookupErrorText(const std::string& host, const Lookup& l) {
  std::string reason;
  if (l.gaiError == EAI_NONAME || l.gaiError == EAI_NODATA || (l.gaiError == 0 && l.endpoints.empty()))
    reason = "no such host";
  else if (l.gaiError == EAI_SYSTEM)
    reason = systemText(l.sysError);
  else
    reason = gai_strerror(l.gaiError);
  return "dial tcp: lookup " + host + ": " + reason;
}

Error dialTimeout(std::string_view address) {
  return Error{"dial tcp " + std::string(address) + ": i/o timeout"};
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// Shared by the dial and its connect attempts, which may outlive the dial
// when it gives up first. Everything runs on one event loop: no locks.
struct Race {
  Race(Clock::time_point headStartEnd, const KeepAlive& keepAlive)
      : headStartEnd(headStartEnd), keepAlive(keepAlive) {}
  Event done;                      // a winner, or every attempt failed
  Event fallbackGo;                // the second family may start before its head start ends
  Clock::time_point headStartEnd;  // when it starts in any case
  KeepAlive keepAlive;
  bool finished = false;  // the dial has returned; attempts just clean up
  int attemptsLeft = 0;
  std::optional<tcp::socket> winner;
  std::string firstError;
  std::vector<tcp::socket*> inFlight;  // cancelled when the dial gives up
};

std::string connectErrorText(const tcp::endpoint& ep, const std::error_code& ec, bool timedOut) {
  return "dial tcp " + endpointText(ep) +
         (timedOut ? ": i/o timeout" : ": connect: " + systemText(ec.value()));
}

// How a connect that has ended went, once the socket is writable.
std::error_code connectOutcome(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err ? std::error_code(err, asio::system_category()) : std::error_code();
}

struct Connected {
  std::error_code ec;
  bool timedOut = false;
  bool ok() const { return !ec && !timedOut; }
};

// One connect to ep on socket, given up at this address's share of the time
// left until limit (attemptDeadline). While it connects the socket is listed
// in inFlight, when given, so that a dial that gives up can cancel its wait.
awaitable<Connected> connectOne(tcp::socket& socket, const tcp::endpoint& ep, Clock::time_point limit,
                                std::size_t addressesLeft, std::vector<tcp::socket*>* inFlight,
                                const KeepAlive& keepAlive) {
  Connected out;
  socket.open(ep.protocol(), out.ec);
  if (out.ec) co_return out;
  // Tuned before it connects, so that nothing stands between the connect
  // and the first bytes sent: a gateway that wakes for the new connection
  // then finds the request already there, instead of waking again for it.
  tuneTcp(socket.native_handle(), keepAlive);
  // Connected here rather than with Asio's connect, which, once the poller
  // has reported the socket writable, asks poll() again before it reads the
  // outcome: a guard against pollers that report a connecting socket ready
  // too early, which epoll does not. One system call fewer per dial.
  socket.native_non_blocking(true, out.ec);
  if (out.ec) co_return out;
  if (::connect(socket.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return out;
  if (errno != EINPROGRESS) {
    out.ec = std::error_code(errno, asio::system_category());
    co_return out;
  }
  // On loopback and on a near network the handshake is often over as soon
  // as connect returns; a look without waiting spares the poller a round.
  pollfd ready{socket.native_handle(), POLLOUT, 0};
  if (::poll(&ready, 1, 0) == 1) {
    out.ec = connectOutcome(socket.native_handle());
    co_return out;
  }
  auto ex = co_await asio::this_coro::executor;
  Deadline deadline(ex, attemptDeadline(Clock::now(), limit, addressesLeft));
  if (inFlight) inFlight->push_back(&socket);
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, deadline.bind(nothrow));
  if (inFlight) std::erase(*inFlight, &socket);
  if (!ec) ec = connectOutcome(socket.native_handle());
  out.ec = ec;
  out.timedOut = deadline.expired();
  co_return out;
}

awaitable<void> attempt(std::shared_ptr<Race> race, std::vector<tcp::endpoint> endpoints, bool primary,
                        Clock::time_point limit) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  if (!primary) {
    Deadline headStart(ex, race->headStartEnd);
    co_await race->fallbackGo.wait(headStart);
  }
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const tcp::endpoint& ep = endpoints[i];
    if (race->finished || race->winner) break;
    tcp::socket socket(ex);
    Connected c =
        co_await connectOne(socket, ep, limit, endpoints.size() - i, &race->inFlight, race->keepAlive);
    if (c.ok()) {
      if (!race->finished && !race->winner) {
        race->winner.emplace(std::move(socket));
        race->done.notify();
      }
      co_return;
    }
    if (race->firstError.empty()) race->firstError = connectErrorText(ep, c.ec, c.timedOut);
  }
  if (primary) race->fallbackGo.notify();  // the primary family failed: no need to wait
  if (--race->attemptsLeft == 0) race->done.notify();
}

// One address family: its addresses in turn, with no race to run.
awaitable<Result<tcp::socket>> connectInTurn(const std::vector<tcp::endpoint>& endpoints,
                                             Clock::time_point limit, const Dialer& dialer,
                                             std::string_view address) {
  auto ex = co_await asio::this_coro::executor;
  std::string firstError;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const tcp::endpoint& ep = endpoints[i];
    tcp::socket socket(ex);
    Connected c = co_await connectOne(socket, ep, limit, endpoints.size() - i, nullptr, dialer.keepAlive);
    if (c.ok()) co_return std::move(socket);
    if (firstError.empty()) firstError = connectErrorText(ep, c.ec, c.timedOut);
    if (Clock::now() >= limit) co_return dialTimeout(address);
  }
  if (firstError.empty()) co_return dialTimeout(address);
  co_return Error{firstError};
}

struct PendingLookup {
  Event done;
  Lookup result;
};

}  // namespace

Lookups::Lookups() = default;
Lookups::~Lookups() = default;

LookupQueue& Lookups::queue() {
  std::call_once(started_,
                 [this] { queue_ = std::make_unique<LookupQueue>(kLookupThreads, kMaxWaitingLookups); });
  return *queue_;
}

Clock::time_point attemptDeadline(Clock::time_point now, Clock::time_point limit, std::size_t addressesLeft) {
  if (now >= limit) return limit;
  auto left = limit - now;
  auto share = left / static_cast<long>(std::max<std::size_t>(addressesLeft, 1));
  if (share < kMinAttemptTime) share = std::min<Clock::duration>(kMinAttemptTime, left);
  return now + share;
}

awaitable<Result<tcp::socket>> dial(const Dialer& dialer, std::string address, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  Clock::time_point limit = std::min(deadline, Clock::now() + dialer.timeout);
  // Set only where the whole dial waits on something else than a connect
  // attempt, which carries a deadline of its own: a plain address of one
  // family, the common case, spares a timer.
  std::optional<Deadline> dialDeadline;

  std::string host, port;
  splitHostPort(address, host, port);
  if (port.empty()) co_return Error{"dial tcp " + address + ": missing port in address"};

  std::vector<tcp::endpoint> endpoints;
  std::error_code aec;
  auto literal = asio::ip::make_address(host, aec);
  if (!aec) {
    char* end = nullptr;
    unsigned long p = std::strtoul(port.c_str(), &end, 10);
    if (*end != '\0' || p > 65535) co_return Error{"dial tcp " + address + ": invalid port"};
    endpoints.emplace_back(literal, static_cast<unsigned short>(p));
  } else {
    auto pending = std::make_shared<PendingLookup>();
    // The lookup's state is handed on to the dial's loop
    // rather than copied: the job that carries this function is destroyed
    // on the lookup's thread and must not hold the last reference there.
    bool queued = dialer.lookups->queue().submit(
        host, port, limit, [pending, ex](std::optional<Lookup> result) mutable {
          asio::post(ex, [pending = std::move(pending), result = std::move(result)]() mutable {
            if (!result) return;  // the dial had given up: it has returned already
            pending->result = std::move(*result);
            pending->done.notify();
          });
        });
    if (!queued) co_return Error{"dial tcp: lookup " + host + ": too many lookups waiting"};
    dialDeadline.emplace(ex, limit);
    if (!co_await pending->done.wait(*dialDeadline)) co_return dialTimeout(address);
    if (pending->result.gaiError != 0 || pending->result.endpoints.empty())
      co_return Error{lookupErrorText(host, pending->result)};
    endpoints = std::move(pending->result.endpoints);
  }

  // The first address's family goes first; the other family gets its turn
  // after a short head start, or at once when the first family has failed.
  std::vector<tcp::endpoint> primary, fallback;
  const bool firstIsV6 = endpoints.front().address().is_v6();
  for (const auto& ep : endpoints) (ep.address().is_v6() == firstIsV6 ? primary : fallback).push_back(ep);

  if (fallback.empty()) co_return co_await connectInTurn(primary, limit, dialer, address);

  // Both families from here on: a race of two attempts.
  auto race = std::make_shared<Race>(Clock::now() + dialer.fallbackDelay, dialer.keepAlive);
  race->attemptsLeft = 2;
  asio::co_spawn(ex, attempt(race, std::move(primary), true, limit), asio::detached);
  asio::co_spawn(ex, attempt(race, std::move(fallback), false, limit), asio::detached);
  if (!dialDeadline) dialDeadline.emplace(ex, limit);
  co_await race->done.wait(*dialDeadline);
  race->finished = true;
  if (race->winner) {
    tcp::socket socket = std::move(*race->winner);
    race->winner.reset();
    co_return std::move(socket);
  }
  // Gave up: the attempts still connecting stop waiting and close their
  // own sockets (each attempt owns its socket; the dial only cancels it).
  for (tcp::socket* s : race->inFlight) {
    std::error_code ignored;
    s->cancel(ignored);
  }
  race->fallbackGo.notify();
  if (race->attemptsLeft > 0 || race->firstError.empty()) co_return dialTimeout(address);
  co_return Error{race->firstError};
}

}  // namespace korvel::net
