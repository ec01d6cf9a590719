#include "util/host_port.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

TEST(HostPort, Split) {
  struct Case {
    std::string in, name, port;
  };
  const Case cases[] = {
      {"example.com", "example.com", ""},
      {"example.com:8080", "example.com", "8080"},
      {"example.com:", "example.com", ""},  // a bare colon counts as no port
      {"[::1]", "::1", ""},
      {"[::1]:443", "::1", "443"},
      {"[::1]:", "::1", ""},
      {"[fe80::1%en0]:80", "fe80::1%en0", "80"},
      {"h:x", "h:x", ""},  // a port must be digits
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // Both outputs are overwritten, not appended to.
    std::string name = "stale", port = "stale";
    splitHostPort(c.in, name, port);
    EXPECT_EQ(name, c.name) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

}  // namespace
}  // namespace korvel
