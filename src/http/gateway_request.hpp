// What the relay says to the gateway in its own name: the CONNECT request
// that opens a tunnel, and the rewrite that strips a forwarded request of
// the client's per-connection fields and signs it with the session token.
// Pure functions, so that the tests and the fuzz targets run the very rules
// that reach the gateway.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace korvel::http {

// The product token the relay gives itself: on its own CONNECT requests, and
// on a forwarded request whose client sent no User-Agent.
inline constexpr std::string_view kRelayUserAgent = "korvel-egress-relay";

// Header fields that concern one connection only and are never forwarded.
inline constexpr std::array<std::string_view, 9> hopByHopHeaders = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade",
};

// The whole request that asks the gateway for a tunnel to targetHost: the
// target on the request line and in Host, our bearer token, our User-Agent,
// and nothing of the client's. Both values go through sanitizeFieldValue,
// so neither can end a line early (the token file is outside input too).
std::string connectRequest(std::string_view targetHost, std::string_view token);

// Readies a forwarded request for the gateway: every hop-by-hop field
// removed, "Proxy-Authorization: Bearer <token>" and "Connection: close" set
// as the only fields of their names.
void rewriteForGateway(Request& req, std::string_view token);

}  // namespace korvel::http
