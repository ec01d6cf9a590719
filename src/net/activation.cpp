/*
 * Takes over a listening TCP socket that was opened before this process started. passedListener()
 * reads and clears the environment variables, checks the descriptor and sets its options;
 * adoptListener() then gives it to an acceptor on a loop, and activatedListener() does both in a
 * row. An empty optional means that no socket was meant for this process, an Error that the
 * hand-over cannot be used.
 */
#include "net/activation.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "util/quote.hpp"

namespace korvel::net {

namespace {

// The first descriptor a service manager passes (SD_LISTEN_FDS_START).
constexpr int kFirstPassedFd = 3;

// The value is copied before unsetenv, which may invalidate the pointer getenv gave. A variable
// set to nothing yields an empty string, not nullopt.
std::optional<std::string> takeEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string value(v);
  unsetenv(name);
  return value;
}

// The whole text must be a number from 0 up that fits a long: "12" passes, while "", "12x", "+5"
// and "-1" do not.
std::optional<long> parseNumber(const std::string& text) {
  long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

// A failed query gives -1, which equals none of the values wrongKind() compares with, so it counts
// as a mismatch.
int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// What the descriptor is when it is not a listening TCP socket, for the
// error text; empty when it is one.
std::string wrongKind(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "not open (" + systemText(errno) + ")";
  if (!S_ISSOCK(st.st_mode)) return "not a socket";
  int family = intOption(fd, SOL_SOCKET, SO_DOMAIN);
  if (family != AF_INET && family != AF_INET6) return "not an IPv4 or IPv6 socket";
  if (intOption(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM) return "a datagram socket";
  if (intOption(fd, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_TCP)
    return "a stream socket of another protocol than TCP";
  if (intOption(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1) return "a TCP socket that is not listening";
  return {};
}

// IPv6 hosts get brackets to keep their colons apart from the port's, as in [::1]:8080.
std::string addressText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

Result<std::optional<Passed>> passedListener(const KeepAlive& keepAlive) {
  // All three are taken before the first return, so every way out leaves them removed.
  auto pid = takeEnv("LISTEN_PID");
  auto fds = takeEnv("LISTEN_FDS");
  takeEnv("LISTEN_FDNAMES");
  if (!pid) return std::optional<Passed>();
  auto pidValue = parseNumber(*pid);
  if (!pidValue) return Error{"socket activation: invalid LISTEN_PID " + quote(*pid)};
  // Meant for another process, which passed them on by mistake.
  if (*pidValue != getpid()) return std::optional<Passed>();
  // Compared as text, so "01" is refused as well as "2"; a missing LISTEN_FDS counts as empty.
  if (fds.value_or("") != "1") {
    return Error{"socket activation: LISTEN_FDS is " + quote(fds.value_or("")) +
                 "; the relay takes exactly one listening socket"};
  }

  const int fd = kFirstPassedFd;
  std::string kind = wrongKind(fd);
  if (!kind.empty()) {
    return Error{"socket activation: descriptor 3 is " + kind + ", not a listening TCP socket"};
  }
  // The service manager passes it without close-on-exec.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return systemError("socket activation: getsockname", "descriptor 3", errno);
  }
  // The endpoint is filled in through its raw address and then told the length. wrongKind() has
  // let only IPv4 and IPv6 through, and both fit.
  tcp::endpoint ep;
  std::memcpy(ep.data(), &local, len);
  ep.resize(len);
  // An accepted connection takes these from the listener when it is accepted.
  tuneTcp(fd, keepAlive);
  return std::optional<Passed>(Passed{fd, ep, addressText(ep)});
}

// Once assign succeeds the acceptor owns the descriptor and closes it when destroyed, so a Passed
// can be adopted only once. Until then it is a plain number that nothing closes.
Result<Activated> adoptListener(asio::io_context& ctx, const Passed& passed) {
  tcp::acceptor acceptor(ctx);
  std::error_code ec;
  acceptor.assign(passed.local.protocol(), passed.fd, ec);
  if (ec) return Error{"socket activation: descriptor 3: " + systemText(ec.value())};
  return Activated{std::move(acceptor), passed.address};
}

Result<std::optional<Activated>> activatedListener(asio::io_context& ctx, const KeepAlive& keepAlive) {
  auto passed = passedListener(keepAlive);
  if (!passed) return passed.error();
  // Two layers are opened in turn: the Result for an error, then the optional for no socket, which
  // is passed on as success.
  if (!*passed) return std::optional<Activated>();
  auto adopted = adoptListener(ctx, **passed);
  if (!adopted) return adopted.error();
  return std::optional<Activated>(std::move(*adopted));
}

}  // namespace korvel::net
