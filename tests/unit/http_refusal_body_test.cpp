// A refused tunnel's body, fed as reads would deliver it: what the client
// gets, where reading stops, and that bytes past the body stay unread.
#include <gtest/gtest.h>

#include <string>

#include "http/refusal_body.hpp"

namespace korvel::http {
namespace {

Response reply(Framing framing, std::uint64_t length = 0, bool keepAlive = true) {
  Response r;
  r.status = 407;
  r.framing = framing;
  r.contentLength = length;
  r.keepAlive = keepAlive;
  return r;
}

struct Fed {
  std::string body;
  std::size_t used = 0;  // of the input
  bool done = false;
  bool broken = false;
};

// Feeds in, in pieces of at most `piece` bytes, until the reader is done or
// the input runs out.
Fed feedAll(const Response& r, std::string_view in, std::size_t piece) {
  RefusalBody b(r);
  Fed out;
  while (!b.done() && out.used < in.size()) {
    std::string_view chunk = in.substr(out.used, piece);
    const std::size_t n = b.feed(chunk);
    out.used += n;
    if (n < chunk.size()) break;  // it took what it wanted of these bytes
  }
  out.body = b.body();
  out.done = b.done();
  out.broken = b.broken();
  return out;
}

std::string chunked(const std::string& data) {
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += 1000) {
    std::string piece = data.substr(at, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(RefusalBody, KeepsTheStartAndStopsWhereTheFramingSays) {
  const std::string big(10000, 'x');
  const std::string drainMax(RefusalBody::kBodyLimit + RefusalBody::kDrainBytes + 5000, 'y');
  struct Case {
    const char* name;
    Response reply;
    std::string in;
    std::string body;  // what the client gets
    std::size_t used;  // bytes read of the input
    bool done;         // nothing more would be read
  };
  const Case cases[] = {
      {"no body", reply(Framing::none), "next", "", 0, true},
      {"length, then what follows", reply(Framing::length, 5), "hellonext", "hello", 5, true},
      {"length, cut short", reply(Framing::length, 5000), "abc", "abc", 3, false},
      {"length, kept alive: drained", reply(Framing::length, 10000), big, big.substr(0, 4096), 10000, true},
      {"length, closing: not drained", reply(Framing::length, 10000, false), big, big.substr(0, 4096), 4096,
       true},
      {"until close: not drained", reply(Framing::untilClose, 0, false), big, big.substr(0, 4096), 4096,
       true},
      {"until close, short", reply(Framing::untilClose, 0, false), "abc", "abc", 3, false},
      {"chunked", reply(Framing::chunked), chunked("hello world") + "next", "hello world",
       chunked("hello world").size(), true},
      {"chunked, long: drained", reply(Framing::chunked), chunked(big), big.substr(0, 4096),
       chunked(big).size(), true},
      {"chunked, broken", reply(Framing::chunked), "zz\r\nabc", "", 4, true},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      Fed f = feedAll(c.reply, c.in, piece);
      EXPECT_EQ(f.body, c.body);
      EXPECT_EQ(f.done, c.done);
      // Where a broken coding is noticed depends on the split.
      if (std::string_view(c.name) != "chunked, broken") {
        EXPECT_EQ(f.used, c.used);
      }
      EXPECT_EQ(f.broken, std::string_view(c.name) == "chunked, broken");
    }
  }
}

TEST(RefusalBody, DrainingStopsAfterItsBound) {
  // A kept-alive body far longer than the relay will drain: reading stops
  // once the kept bytes and the drain bound have been read.
  const std::uint64_t length = 10 * 1024 * 1024;
  const std::string in(RefusalBody::kBodyLimit + RefusalBody::kDrainBytes + 100000, 'z');
  Fed f = feedAll(reply(Framing::length, length), in, 4096);
  EXPECT_TRUE(f.done);
  EXPECT_EQ(f.body.size(), RefusalBody::kBodyLimit);
  EXPECT_GE(f.used, RefusalBody::kBodyLimit + RefusalBody::kDrainBytes);
  EXPECT_LT(f.used, RefusalBody::kBodyLimit + RefusalBody::kDrainBytes + 4096);
}

}  // namespace
}  // namespace korvel::http
