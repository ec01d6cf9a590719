// The two ways a request leaves the relay once the token is read and the
// gateway connected: a tunnel for CONNECT, forwarding for absolute-form requests.
#pragma once

#include <string>
#include <string_view>

#include "http/message.hpp"
#include "net/buffered_reader.hpp"
#include "net/stream.hpp"

namespace korvel {

// Asks the gateway for the same tunnel through gatewayReader (made over the
// gateway connection) and tells the client once the gateway agreed: true
// then, and the caller splices. A refusal is passed to the client with the
// gateway's status and the start of its body, an unreadable reply as 502.
net::awaitable<bool> openTunnel(net::Stream& client, net::Stream& gateway, net::BufferedReader& gatewayReader,
                                std::string_view targetHost, std::string_view token);

// Copies both directions at once, each half-closing its destination when its
// source ends, and returns when both have ended.
net::awaitable<void> splice(net::Stream& client, net::BufferedReader& clientReader, net::Stream& gateway,
                            net::BufferedReader& gatewayReader);

// Rewrites req for the gateway, sends it with its body, and copies the
// gateway's reply back unchanged. The token, and every copy of it, is wiped
// as soon as the request head is out.
net::awaitable<void> forward(http::Request& req, net::Stream& client, net::BufferedReader& clientReader,
                             net::Stream& gateway, std::string& token);

}  // namespace korvel
