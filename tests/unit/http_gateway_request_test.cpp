/*
 * Pins what is sent to the gateway: the exact CONNECT head for a tunnel, and a client's request
 * rewritten to carry the relay's own token. The rewrite tests parse a client head, pass it through
 * rewriteForGateway, then look at the fields or at the head that writeProxyHead makes of them. The
 * hop-by-hop list is checked by itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/gateway_request.hpp"
#include "http/head_parser.hpp"
#include "http/proxy_writer.hpp"

namespace korvel::http {
namespace {

Request parsed(std::string_view head) {
  RequestParser p;
  ParseStep s = p.feed(head);
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value; after a
  // failure the caller still gets a request, but not one to rely on.
  EXPECT_EQ(s.state, ParseState::done) << head;
  return p.request();
}

TEST(HttpGatewayRequest, HopByHopNamesAreTheNine) {
  // Pinned here because the forward path and the fuzz targets both read the
  // list: a name dropped from it would otherwise go unnoticed by either.
  const std::vector<std::string_view> want = {
      "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
      "Trailer",    "Transfer-Encoding", "Upgrade"};
  // Comparing vectors makes the order count as well as the names, so reordering the list fails
  // here too.
  EXPECT_EQ(std::vector<std::string_view>(hopByHopHeaders.begin(), hopByHopHeaders.end()), want);
}

TEST(HttpGatewayRequest, ConnectRequest) {
  struct Case {
    std::string name, target, token, want;
  };
  // CR and LF each turn into one space, so a line break leaves two: "a\r\nX-Evil: 1" becomes "a
  // X-Evil: 1". The target is written twice, in the request line and in Host, and needs this in
  // both.
  const Case cases[] = {
      {"the exact request", "example.com:443", "tok-1",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\nProxy-Authorization: Bearer tok-1\r\n"
       "User-Agent: korvel-egress-relay\r\n\r\n"},
      {"an IPv6 target keeps its brackets", "[::1]:8443", "t",
       "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Authorization: Bearer t\r\n"
       "User-Agent: korvel-egress-relay\r\n\r\n"},
      {"a line break inside the token cannot start a field", "h:1", "a\r\nX-Evil: 1",
       "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Bearer a  X-Evil: 1\r\n"
       "User-Agent: korvel-egress-relay\r\n\r\n"},
      {"nor one in the target", "h:1\r\nX-Evil: 1", "t",
       "CONNECT h:1  X-Evil: 1 HTTP/1.1\r\nHost: h:1  X-Evil: 1\r\nProxy-Authorization: Bearer t\r\n"
       "User-Agent: korvel-egress-relay\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(connectRequest(c.target, c.token), c.want) << c.name;
}

TEST(HttpGatewayRequest, RewriteStripsSignsAndCloses) {
  // The listed names come in mixed case and Proxy-Authorization comes twice, so the rewrite must
  // match however the client spelled a name and remove every repeat.
  Request r = parsed(
      "GET http://h/ HTTP/1.1\r\nproxy-authorization: Basic dXNlcjpwYXNz\r\nProxy-Authorization: Bearer "
      "client\r\nConnection: keep-alive, X-Custom\r\nproxy-connection: keep-alive\r\nKeep-Alive: 300\r\n"
      "Upgrade: websocket\r\nTE: trailers\r\nProxy-Authenticate: Basic\r\nX-Custom: kept\r\nAccept: "
      "*/*\r\n\r\n");
  rewriteForGateway(r, "tok");
  std::vector<std::pair<std::string, std::string>> got;
  for (const Field& f : r.header.fields()) got.emplace_back(f.name, f.value);
  // Only the listed names go: a field the client's Connection names stays.
  const std::vector<std::pair<std::string, std::string>> want = {{"X-Custom", "kept"},
                                                                 {"Accept", "*/*"},
                                                                 {"Proxy-Authorization", "Bearer tok"},
                                                                 {"Connection", "close"}};
  EXPECT_EQ(got, want);
}

TEST(HttpGatewayRequest, RewrittenHeadCarriesTheTokenOnce) {
  Request r = parsed(
      "POST http://h/p HTTP/1.1\r\nProxy-Authorization: Bearer client\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  // Checked before the rewrite, as Transfer-Encoding is a hop-by-hop name and yet the head below
  // must announce the chunked body.
  ASSERT_EQ(r.framing, Framing::chunked);
  rewriteForGateway(r, "tok");
  auto head = writeProxyHead(r, kRelayUserAgent);
  ASSERT_TRUE(head.ok());
  // The client sent no Host, so h comes from the request target. Connection precedes
  // Proxy-Authorization here, the reverse of their order after the rewrite: the header's order is
  // not the written one.
  EXPECT_EQ(*head,
            "POST http://h/p HTTP/1.1\r\nHost: h\r\nUser-Agent: korvel-egress-relay\r\n"
            "Transfer-Encoding: chunked\r\nConnection: close\r\nProxy-Authorization: Bearer tok\r\n\r\n");
}

}  // namespace
}  // namespace korvel::http
