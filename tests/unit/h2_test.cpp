// The pure parts of tunnels over HTTP/2: the header block the relay sends
// for a tunnel, and the accounting behind the connection's window.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/h2_connect.hpp"
#include "net/h2_flow.hpp"

namespace korvel {
namespace {

std::string_view text(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

TEST(H2Connect, PseudoFieldsThenTheNeverIndexedToken) {
  http::H2Connect req("example.com:443", "tok-123");
  const auto& f = req.fields();
  struct Want {
    std::string_view name, value;
    bool neverIndexed;
  };
  const Want want[] = {
      {":method", "CONNECT", false},
      {":authority", "example.com:443", false},
      {"proxy-authorization", "Bearer tok-123", true},
      {"user-agent", "korvel-egress-relay", false},
  };
  ASSERT_EQ(f.size(), std::size(want));
  for (std::size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(text(f[i].name, f[i].namelen), want[i].name);
    EXPECT_EQ(text(f[i].value, f[i].valuelen), want[i].value);
    EXPECT_EQ((f[i].flags & NGHTTP2_NV_FLAG_NO_INDEX) != 0, want[i].neverIndexed) << want[i].name;
    // The library takes the bytes in place: no copy of the token is made.
    EXPECT_NE(f[i].flags & NGHTTP2_NV_FLAG_NO_COPY_VALUE, 0) << want[i].name;
  }
}

TEST(H2Connect, ControlCharactersNeverReachTheFields) {
  // The token file and the target are outside input: a line break in either
  // must not reach a gateway that turns the stream back into HTTP/1.1.
  http::H2Connect req("a.example:443\r\nX-Injected: 1", "tok\r\nX-Evil: 1");
  for (const auto& f : req.fields()) {
    const std::string_view v = text(f.value, f.valuelen);
    EXPECT_EQ(v.find_first_of("\r\n"), std::string_view::npos) << v;
  }
}

TEST(FlowBudget, HandsTheConnectionWindowBackAtOnceUnderTheCapAndOnWritesOver) {
  net::h2::FlowBudget b(100);
  struct Step {
    bool arrive;  // else: written
    std::size_t n;
    std::size_t back;  // connection window handed back by the step
    std::size_t held, owed;
  };
  const Step steps[] = {
      {true, 60, 60, 60, 0},     // under the cap: handed back as it arrives
      {true, 40, 40, 100, 0},    // exactly at the cap still is
      {true, 30, 0, 130, 30},    // over it: owed until written
      {true, 10, 0, 140, 40},    //
      {false, 25, 25, 115, 15},  // a write pays back what is owed first
      {false, 90, 15, 25, 0},    // and no more than is owed
      {true, 20, 20, 45, 0},     // under the cap again
      {false, 45, 0, 0, 0},
  };
  for (const Step& s : steps) {
    const std::size_t back = s.arrive ? b.arrived(s.n) : b.left(s.n);
    EXPECT_EQ(back, s.back);
    EXPECT_EQ(b.held(), s.held);
    EXPECT_EQ(b.owed(), s.owed);
  }
}

TEST(FlowBudget, WhatASessionHoldsIsBoundedByTheCapAndTheConnectionWindow) {
  // The gateway can send at most the connection window beyond what was
  // handed back, so held never exceeds cap + window however clients stall.
  net::h2::FlowBudget b(net::h2::kSessionBuffered);
  std::size_t window = net::h2::kConnectionWindow;  // what the gateway may still send
  for (int i = 0; i < 100'000 && window > 0; ++i) {
    const std::size_t n = std::min<std::size_t>(window, 16 * 1024);
    window -= n;
    window += b.arrived(n);  // nobody writes: only what is handed back at once returns
  }
  EXPECT_EQ(window, 0u);
  EXPECT_LE(b.held(), net::h2::kSessionBuffered + net::h2::kConnectionWindow);
  EXPECT_GE(b.held(), net::h2::kSessionBuffered);
}

TEST(GrownWindow, GrowsOnlyWhereTheWindowLimitsAStreamWhoseClientKeepsUp) {
  using net::h2::grownWindow;
  using net::h2::kMaxStreamWindow;
  constexpr std::int32_t MiB = 1024 * 1024;
  struct Case {
    std::int32_t window;
    std::size_t roundTrip, unwritten;
    std::int32_t want;
  };
  const Case cases[] = {
      {2 * MiB, 2 * MiB, 0, 32 * MiB},              // filled in one round trip: sixteenfold
      {2 * MiB, 1 * MiB, 0, 32 * MiB},              // half filled still limits it
      {2 * MiB, 1 * MiB - 1, 0, 2 * MiB},           // less: the window is not what limits it
      {2 * MiB, 2 * MiB, 512 * 1024, 32 * MiB},     // a quarter waiting for the client is fine
      {2 * MiB, 2 * MiB, 512 * 1024 + 1, 2 * MiB},  // more: the client is the limit
      {16 * MiB, 16 * MiB, 0, kMaxStreamWindow},    // never past the most
      {kMaxStreamWindow, std::size_t(kMaxStreamWindow), 0, kMaxStreamWindow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grownWindow(c.window, c.roundTrip, c.unwritten), c.want)
        << c.window << " " << c.roundTrip << " " << c.unwritten;
  }
}

}  // namespace
}  // namespace korvel
