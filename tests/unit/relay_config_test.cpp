/*
 * Checks how a gateway URL and a token file path become a relay, and how white space is trimmed
 * from text. The relay cases go through newRelay and look at the gateway address, scheme, TLS
 * server name or error text that comes back.
 */
#include <gtest/gtest.h>

#include "relay/relay.hpp"
#include "util/text.hpp"

namespace korvel {
namespace {

TEST(GatewayAddress, DefaultPortsAndLiterals) {
  struct Case {
    std::string url, address;
  };
  // The URL's own port wins, else the scheme gives 443 or 80. IPv6 brackets stay; user info, path
  // and query drop out.
  const Case cases[] = {
      {"https://gw.example", "gw.example:443"},
      {"http://gw.example", "gw.example:80"},
      {"http://gw.example:3128", "gw.example:3128"},
      {"https://gw.example:", "gw.example:443"},  // a colon without digits is no port
      {"https://[2001:db8::1]", "[2001:db8::1]:443"},
      {"http://[::1]:8080/base", "[::1]:8080"},
      {"HTTPS://user:pw@gw.example/x?y", "gw.example:443"},
  };
  log::Logger logger(-1);
  for (const Case& c : cases) {
    auto r = newRelay(c.url, "/token", logger);
    ASSERT_TRUE(r.ok()) << c.url;
    EXPECT_EQ(gatewayAddress(r->gateway), c.address) << c.url;
  }
}

TEST(NewRelay, ChecksInOrder) {
  log::Logger logger(-1);
  struct Case {
    std::string url, tokenFile, err;
  };
  // The first case has both arguments empty yet expects the URL error, which pins the URL check
  // before the token file check.
  const Case cases[] = {
      {"", "", "KORVEL_EGRESS_PROXY_URL: invalid gateway URL \"\""},
      {"gw.example:8080", "/t", "KORVEL_EGRESS_PROXY_URL: invalid gateway URL \"gw.example:8080\""},
      {"socks5://gw.example", "/t", "KORVEL_EGRESS_PROXY_URL: invalid gateway URL \"socks5://gw.example\""},
      {"https:///nohost", "/t", "KORVEL_EGRESS_PROXY_URL: invalid gateway URL \"https:///nohost\""},
      {"http://gw.example", "", "KORVEL_TOKEN_FILE is required"},
  };
  for (const Case& c : cases) {
    auto r = newRelay(c.url, c.tokenFile, logger);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().text, c.err);
  }
  // A path that does not exist is accepted: only an empty one is refused here.
  auto ok = newRelay("HTTPS://gw.example:8443", "/no/such/file", logger);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->gateway.scheme, "https");
  EXPECT_EQ(ok->tlsConfig.serverName, "gw.example");
}

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  // Only the ends are trimmed, so the space inside "tok en" stays.
  const Case cases[] = {
      {"token\n", "token"},
      {" \t\v\f\r\ntoken \r\n", "token"},
      {"\xc2\xa0tok en\xe3\x80\x80", "tok en"},        // U+00A0 ... U+3000
      {"\xe2\x80\xa8tok\xe2\x80\x8a\xc2\x85", "tok"},  // U+2028, U+200A, U+0085
      {"\xe2\x80\x8btok", "\xe2\x80\x8btok"},          // U+200B is not white space
      {"  \n ", ""},
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace korvel
