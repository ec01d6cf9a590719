#include "http/status.hpp"
#include "relay/relay.hpp"

namespace korvel {

std::string plainErrorResponse(int status, std::string_view body) {
  std::string out;
  out.reserve(96 + body.size());
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(http::reasonPhrase(status));
  out.append("\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: ");
  out.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return out;
}

net::awaitable<void> plainError(net::Stream& conn, int status, std::string_view body) {
  std::string response = plainErrorResponse(status, body);
  co_await conn.writeAll(response.data(), response.size());
}

net::awaitable<void> plainError(net::Stream& conn, Failure f) {
  const FailureRule& rule = ruleFor(f);
  co_await plainError(conn, rule.status, rule.body);
}

}  // namespace korvel
