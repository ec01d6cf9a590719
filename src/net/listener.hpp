#pragma once

#include <string>

#include "net/asio.hpp"
#include "net/socket_options.hpp"
#include "util/result.hpp"

namespace korvel::net {

// Listens on a "host:port" text address: an empty host means every
// interface; a name is resolved and its first address used. SO_REUSEADDR is
// set, SO_REUSEPORT never, so a second listener on the same port fails.
// Keep-alive and no-delay are set before listening, so every accepted
// connection inherits them (on Linux), from the very first one on.
Result<tcp::acceptor> listen(asio::io_context& ctx, const std::string& address, const KeepAlive& keepAlive);

}  // namespace korvel::net
