/*
 * Turns a failure into its rule's status and body, written out as one HTTP response.
 */
#include "http/client_response.hpp"
#include "relay/relay.hpp"

namespace korvel {

net::awaitable<void> plainError(net::Stream& conn, int status, std::string_view body) {
  std::string response = http::errorResponse(status, body);
  // The write's result is dropped, so callers cannot tell whether it arrived.
  co_await conn.writeAll(response.data(), response.size());
}

net::awaitable<void> plainError(net::Stream& conn, Failure f) {
  const FailureRule& rule = ruleFor(f);
  co_await plainError(conn, rule.status, rule.body);
}

}  // namespace korvel
