// Readiness notification for a service manager (systemd's Type=notify): one
// datagram of "KEY=value" lines sent to the AF_UNIX socket named by
// NOTIFY_SOCKET. Written here rather than taken from libsystemd: the
// protocol is a single sendto, and linking the library would load it and six
// libraries of its own (compression, libgcrypt, libcap) into the relay.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace korvel::net {

// Sends state to the socket named by NOTIFY_SOCKET and removes the variable
// from the environment, since the relay tells its state only once. Nothing
// happens when the variable is unset or empty. A name that starts with '@'
// is an abstract socket. It never waits: a socket whose queue is full fails
// the send (EAGAIN). Call it before any thread is started.
Status notifyServiceManager(std::string_view state);

// The same, to the socket named by path.
Status notifySocket(const std::string& path, std::string_view state);

}  // namespace korvel::net
