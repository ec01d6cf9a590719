// What the relay says to a client in its own name: the plain-text error
// response for a request it refuses or fails, and the line that tells a
// client its tunnel is open. Pure, so that the tests run the very bytes
// that reach clients.
#pragma once

#include <string>
#include <string_view>

namespace korvel::http {

// Sent once the gateway has agreed to a tunnel; the tunnel's bytes follow it.
inline constexpr std::string_view kConnectionEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";

// "HTTP/1.1 <status> <reason>" with a text/plain body of exactly body, a
// Content-Length that says so, and "Connection: close". The reason phrase
// is the relay's own for the code (empty for a code it has none for).
std::string errorResponse(int status, std::string_view body);

}  // namespace korvel::http
