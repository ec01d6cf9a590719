// Socket activation: the service manager (systemd) holds the listening
// socket and passes it to the relay as descriptor 3, announced by LISTEN_PID,
// LISTEN_FDS and LISTEN_FDNAMES. The socket then outlives a restart or an
// upgrade of the relay, so clients queue on it instead of being refused.
#pragma once

#include <optional>
#include <string>

#include "net/asio.hpp"
#include "net/socket_options.hpp"
#include "util/result.hpp"

namespace korvel::net {

struct Activated {
  tcp::acceptor listener;
  std::string address;  // the socket's local address, "host:port"
};

// The listening socket this process was given, or nothing when LISTEN_PID is
// unset or names another process. An error when the variables are addressed
// to us but do not hand over exactly one listening TCP socket. The three
// variables are removed from the environment in every case, so that nothing
// the relay starts inherits them; call it before any thread is started.
// Keep-alive and no-delay are set on the socket for the connections it
// accepts from then on.
Result<std::optional<Activated>> activatedListener(asio::io_context& ctx, const KeepAlive& keepAlive);

// The same in two steps, so that every check of the variables and of the
// descriptor comes before the event loops exist (whose set-up may fail
// for want of descriptors): the socket as checked, and then its adoption
// by a loop.
struct Passed {
  int fd;
  tcp::endpoint local;
  std::string address;  // "host:port"
};
Result<std::optional<Passed>> passedListener(const KeepAlive& keepAlive);
Result<Activated> adoptListener(asio::io_context& ctx, const Passed& passed);

}  // namespace korvel::net
