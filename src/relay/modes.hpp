// The two ways a request leaves the relay once the token is read and the
// gateway connected: a tunnel for CONNECT, forwarding for absolute-form requests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "http/message.hpp"
#include "net/buffered_reader.hpp"
#include "net/stream.hpp"

namespace korvel {

struct relay;

// Whether a read of the gateway's reply that found nothing shows a
// connection the gateway had closed or reset before it saw the request: the
// end of data, or a reset, before any byte.
bool deadBeforeReply(const std::error_code& ec, const net::BufferedReader& gatewayReader);

// Asks the gateway for the same tunnel through gatewayReader (made over the
// gateway connection) and tells the client once the gateway agreed: true
// then, and the caller splices. A refusal is passed to the client with the
// gateway's status and the start of its body, an unreadable reply as 502.
// With redial (the gateway connection was a ready one), a connection that
// proves dead before the reply is replaced in place by a fresh dial of its
// relay and the request sent again, once.
net::awaitable<bool> openTunnel(net::Stream& client, net::Stream& gateway, net::BufferedReader& gatewayReader,
                                std::string_view targetHost, std::string_view token,
                                const relay* redial = nullptr);

// Copies both directions at once, each half-closing its destination when its
// source ends, and returns when both have ended. A reset on either side (or
// another failure of one connection) resets both instead, as they close.
net::awaitable<void> splice(net::Stream& client, net::BufferedReader& clientReader, net::Stream& gateway,
                            net::BufferedReader& gatewayReader);

// Rewrites req for the gateway, sends it with its body, and copies the
// gateway's reply back unchanged; a reply that breaks off (the gateway's
// reset) resets the client connection too. The parsed request goes as soon
// as the head it becomes is written, and the token, and every copy of it, as
// soon as that head is out (with redial, once it is answered). redial: as
// for openTunnel, for a request without a body.
net::awaitable<void> forward(std::unique_ptr<http::Request> req, net::Stream& client,
                             net::BufferedReader& clientReader, net::Stream& gateway, std::string& token,
                             const relay* redial = nullptr);

}  // namespace korvel
