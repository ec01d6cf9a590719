/*
 * Checks how the relay's settings are validated and what they turn into. Some tests pass a gateway
 * URL and token path straight to newRelay; the others set environment variables and read them
 * through fromEnv. The environment belongs to the whole process, so each of those tests sets the
 * URL and token variables that fromEnv needs and unsets them at its end. Error texts are compared
 * in full, including the quoted bad value.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "cpus.hpp"
#include "relay/relay.hpp"
#include "util/text.hpp"

namespace korvel {
namespace {

TEST(GatewayAddress, DefaultPortsAndLiterals) {
  struct Case {
    std::string url, address;
  };
  // The scheme, in either case, supplies the port when the URL has none: 443 for https, 80 for
  // http. User info, path and query are dropped. An IPv6 literal keeps its brackets, without which
  // its own colons would run into the port's.
  const Case cases[] = {
      {"https://gw.example", "gw.example:443"},
      {"http://gw.example", "gw.example:80"},
      {"http://gw.example:3128", "gw.example:3128"},
      {"https://gw.example:", "gw.example:443"},  // a colon without digits is no port
      {"https://[2001:db8::1]", "[2001:db8::1]:443"},
      {"http://[::1]:8080/base", "[::1]:8080"},
      {"HTTPS://user:pw@gw.example/x?y", "gw.example:443"},
  };
  // Descriptor -1 gives the logger nowhere to write.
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
  // The first row has both settings wrong and expects the URL's error, which pins the order: the
  // URL is checked before the token file.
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
  // A token file that doesn't exist is accepted here, since only an empty path is refused. The
  // scheme is stored in lower case, and the TLS server name leaves out the port.
  auto ok = newRelay("HTTPS://gw.example:8443", "/no/such/file", logger);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->gateway.scheme, "https");
  EXPECT_EQ(ok->tlsConfig.serverName, "gw.example");
}

// KORVEL_EGRESS_THREADS as fromEnv reads it, on a process narrowed to a few
// CPUs (in a thread of its own, so the narrowing ends with it): "auto" is one
// loop per CPU left, unset or empty at most two of them, a number itself.
TEST(FromEnv, EventLoopsFollowTheSettingAndTheUsableCpus) {
  std::vector<int> cpus = unit::allowedCpus();
  // Three CPUs, where the machine has them, make "auto" (3) differ from the default (2). The
  // minimum keeps resize from growing the list with CPU 0 entries.
  cpus.resize(std::min<std::size_t>(3, cpus.size()));
  const unsigned k = static_cast<unsigned>(cpus.size());
  struct Case {
    const char* setting;  // nullptr: unset
    unsigned loops;
  };
  // With k = 3 the rows expect 3, 2, 2, 5 and 64: an explicit number is not capped by the usable
  // CPUs.
  const Case cases[] = {{"auto", k}, {nullptr, std::min(k, 2u)}, {"", std::min(k, 2u)}, {"5", 5}, {"64", 64}};
  log::Logger logger(-1);
  ::setenv("KORVEL_EGRESS_PROXY_URL", "http://127.0.0.1:9", 1);
  ::setenv("KORVEL_TOKEN_FILE", "/token", 1);
  for (const Case& c : cases) {
    if (c.setting) {
      ::setenv("KORVEL_EGRESS_THREADS", c.setting, 1);
    } else {
      ::unsetenv("KORVEL_EGRESS_THREADS");
    }
    // A failed ASSERT_TRUE in the lambda leaves only the lambda; loops then stays 0, which no row
    // expects.
    unsigned loops = 0;
    // fromEnv has to run inside the callback, because the narrowed CPU set holds only there.
    unit::onCpus(cpus, [&] {
      auto got = fromEnv(logger);
      ASSERT_TRUE(got.ok()) << got.error().text;
      loops = got->eventLoops;
    });
    EXPECT_EQ(loops, c.loops) << (c.setting ? c.setting : "unset");
  }
  ::unsetenv("KORVEL_EGRESS_THREADS");
  ::unsetenv("KORVEL_EGRESS_PROXY_URL");
  ::unsetenv("KORVEL_TOKEN_FILE");
}

TEST(FromEnv, MetricsListenAddress) {
  struct Case {
    const char* setting;  // nullptr: unset
    bool ok;
  };
  // An address needs a host and a port from 1 to 65535, in plain digits without the leading zeros
  // of "009464". An IPv6 host must be in brackets, or "::1" could not be told from a host and
  // port.
  const Case cases[] = {
      {nullptr, true},
      {"", true},
      {"127.0.0.1:9464", true},
      {"[::1]:9464", true},
      {"localhost:1", true},
      {"127.0.0.1:65535", true},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {":9464", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:009464", false},
      {"::1", false},
      {"127.0.0.1:94x", false},
      {"127.0.0.1:-1", false},
  };
  log::Logger logger(-1);
  ::setenv("KORVEL_EGRESS_PROXY_URL", "http://127.0.0.1:9", 1);
  ::setenv("KORVEL_TOKEN_FILE", "/token", 1);
  for (const Case& c : cases) {
    if (c.setting) {
      ::setenv("KORVEL_EGRESS_METRICS_LISTEN", c.setting, 1);
    } else {
      ::unsetenv("KORVEL_EGRESS_METRICS_LISTEN");
    }
    auto got = fromEnv(logger);
    const std::string shown = c.setting ? c.setting : "unset";
    ASSERT_EQ(got.ok(), c.ok) << shown;
    if (got) {
      // An accepted address is kept as written; unset and empty both give an empty string.
      EXPECT_EQ(got->metricsListen, c.setting ? c.setting : "") << shown;
    } else {
      EXPECT_EQ(got.error().text,
                "KORVEL_EGRESS_METRICS_LISTEN: invalid listen address \"" + shown + "\" (host:port)");
    }
  }
  ::unsetenv("KORVEL_EGRESS_METRICS_LISTEN");
  ::unsetenv("KORVEL_EGRESS_PROXY_URL");
  ::unsetenv("KORVEL_TOKEN_FILE");
}

TEST(FromEnv, Http2IsZeroOrOne) {
  struct Case {
    const char* setting;  // nullptr: unset
    bool ok;
    bool on;
  };
  // Only the exact strings "0" and "1" are values: " 1" is not trimmed and "01" is not read as a
  // number. Empty means off, like unset.
  const Case cases[] = {
      {nullptr, true, false}, {"", true, false},    {"0", true, false},
      {"1", true, true},      {"2", false, false},  {"yes", false, false},
      {"01", false, false},   {" 1", false, false}, {"true", false, false},
  };
  log::Logger logger(-1);
  ::setenv("KORVEL_EGRESS_PROXY_URL", "http://127.0.0.1:9", 1);
  ::setenv("KORVEL_TOKEN_FILE", "/token", 1);
  for (const Case& c : cases) {
    if (c.setting) {
      ::setenv("KORVEL_EGRESS_HTTP2", c.setting, 1);
    } else {
      ::unsetenv("KORVEL_EGRESS_HTTP2");
    }
    auto got = fromEnv(logger);
    const std::string shown = c.setting ? c.setting : "unset";
    ASSERT_EQ(got.ok(), c.ok) << shown;
    if (got) {
      EXPECT_EQ(got->r.http2, c.on) << shown;
    } else {
      EXPECT_EQ(got.error().text, "KORVEL_EGRESS_HTTP2: invalid value \"" + shown + "\" (0 or 1)");
    }
  }
  ::unsetenv("KORVEL_EGRESS_HTTP2");
  ::unsetenv("KORVEL_EGRESS_PROXY_URL");
  ::unsetenv("KORVEL_TOKEN_FILE");
}

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  // Only the ends are trimmed, so the space in "tok en" stays. White space is recognised by whole
  // UTF-8 characters: U+200A goes but U+200B stays, though their encodings differ only in the last
  // byte. Input that is all white space becomes empty.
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
