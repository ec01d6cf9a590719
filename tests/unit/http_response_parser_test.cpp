/*
 * Feeds literal reply heads to ResponseParser and compares the state, error, consumed count and
 * parsed response with tables of expected results. The parser is given the request's method before
 * it sees any bytes, because the same head can be framed differently for different methods. The
 * first two tests feed each head in one call, while the split tests cut the input at each possible
 * point and add up what the two feeds consumed. The later tests turn on Interim::skip, where one
 * parser runs through several heads until the final reply, and contrast it with the default mode,
 * which stops at the first head. Each parser serves a single input, so no state passes between
 * cases.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/head_parser.hpp"

namespace korvel::http {
namespace {

// Each head goes in whole, so a failure here points at how it is interpreted and not at how it was
// split. Method matters as much as the fields: "Content-Length: 5" on a 200 gives length 5 for GET
// but no body for HEAD.
TEST(HttpResponseParser, Framing) {
  struct Case {
    std::string method, in;
    int status;
    // A declared length of zero is expected as Framing::none, not as Framing::length with 0, so
    // callers have one value for "no body to read".
    Framing framing;
    // Stays 0 unless the framing is length, even if the head carried a number: the 204 with
    // "Content-Length: 5" and the chunked reply with the same field both expect 0.
    std::uint64_t length;
    // Follows the version first, then the Connection tokens, compared whole and without regard to
    // case: "Close" in a list ends a 1.1 connection, "closed" does not, and 1.0 persists only with
    // "Keep-Alive". A body that runs until close rules out reuse whatever the version.
    bool keepAlive;
  };
  const Case cases[] = {
      {"CONNECT", "HTTP/1.1 200 Connection established\r\n\r\n", 200, Framing::untilClose, 0, false},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, Framing::length, 5, true},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, Framing::none, 0, true},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 200, Framing::length, 5,
       true},
      {"CONNECT", "HTTP/1.1 407 Proxy Authentication Required\r\nTransfer-Encoding: chunked\r\n\r\n", 407,
       Framing::chunked, 0, true},
      // Chunked coding overrides a Content-Length.
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: Chunked\r\n\r\n", 200,
       Framing::chunked, 0, true},
      // No body, whatever the fields say.
      {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204, Framing::none, 0, true},
      {"GET", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", 304, Framing::none, 0, true},
      {"GET", "HTTP/1.1 100 Continue\r\n\r\n", 100, Framing::none, 0, true},
      {"GET", "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n", 103, Framing::none, 0, true},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, Framing::none, 0, true},
      {"GET", "HTTP/1.1 201 Created\r\n\r\n", 201, Framing::untilClose, 0, false},
      // Keep-alive by version and Connection tokens.
      {"GET", "HTTP/1.1 200 OK\r\nConnection: x, Close\r\nContent-Length: 1\r\n\r\n", 200, Framing::length, 1,
       false},
      {"GET", "HTTP/1.1 200 OK\r\nConnection: x\r\nConnection: close\r\nContent-Length: 1\r\n\r\n", 200,
       Framing::length, 1, false},
      {"GET", "HTTP/1.1 200 OK\r\nConnection: closed\r\nContent-Length: 1\r\n\r\n", 200, Framing::length, 1,
       true},
      {"GET", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", 200, Framing::length, 1, false},
      {"GET", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\n", 200, Framing::length,
       1, true},
      {"GET", "HTTP/1.2 200 OK\r\nContent-Length: 1\r\n\r\n", 200, Framing::length, 1, true},
      // Status line shapes: no reason, an odd reason, bare LF, extra spaces before the code.
      {"GET", "HTTP/1.1 404\r\nContent-Length: 1\r\n\r\n", 404, Framing::length, 1, true},
      {"GET", "HTTP/1.1 599 whatever it says \r\nContent-Length: 1\r\n\r\n", 599, Framing::length, 1, true},
      {"GET", "HTTP/1.1 200 OK\nContent-Length: 1\n\n", 200, Framing::length, 1, true},
      {"GET", "HTTP/1.1  200 OK\r\nContent-Length: 1\r\n\r\n", 200, Framing::length, 1, true},
  };
  for (const Case& c : cases) {
    ResponseParser p(c.method);
    ParseStep s = p.feed(c.in);
    // Fatal, because the response fields checked below mean something only once the head has been
    // parsed; it ends the whole test, so later cases do not run.
    ASSERT_EQ(s.state, ParseState::done) << c.in << " error " << make_error_code(p.error()).message();
    EXPECT_EQ(s.consumed, c.in.size()) << c.in;
    const Response& r = p.response();
    EXPECT_EQ(r.status, c.status) << c.in;
    EXPECT_EQ(r.framing, c.framing) << c.in;
    EXPECT_EQ(r.contentLength, c.length) << c.in;
    EXPECT_EQ(r.keepAlive, c.keepAlive) << c.in;
  }
}

TEST(HttpResponseParser, Refused) {
  struct Case {
    std::string in;
    HeadError want;
  };
  // The status code must be exactly three digits. "+20" and "2x0" are three characters long, so
  // they check the digits themselves, where "20" and "2000" check the count. A blank line before
  // the status line is refused too, not skipped.
  const Case cases[] = {
      {"HTTP/1.1\r\n\r\n", HeadError::badStatusLine},
      {"HTTP/1.1 20 OK\r\n\r\n", HeadError::badStatusLine},
      {"HTTP/1.1 2000 OK\r\n\r\n", HeadError::badStatusLine},
      {"HTTP/1.1 +20 OK\r\n\r\n", HeadError::badStatusLine},
      {"HTTP/1.1 2x0 OK\r\n\r\n", HeadError::badStatusLine},
      {"HTTP/1.x 200 OK\r\n\r\n", HeadError::badStatusLine},
      {"ICY 200 OK\r\n\r\n", HeadError::badStatusLine},
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", HeadError::badStatusLine},
      {"HTTP/1.1 200 OK\r\nX : y\r\n\r\n", HeadError::badFieldName},
      {"HTTP/1.1 200 OK\r\nX: a\x01\r\n\r\n", HeadError::badFieldValue},
      {"HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\n", HeadError::obsFold},
      {"HTTP/1.1 200 OK\rX: y\r\n\r\n", HeadError::badLineEnding},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", HeadError::badTransferEncoding},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", HeadError::badTransferEncoding},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n", HeadError::badContentLength},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", HeadError::badContentLength},
      // Conflicting lengths are refused even on a reply without a body.
      {"HTTP/1.1 204 No Content\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       HeadError::badContentLength},
  };
  for (const Case& c : cases) {
    ResponseParser p("GET");
    ParseStep s = p.feed(c.in);
    EXPECT_EQ(s.state, ParseState::failed) << c.in;
    EXPECT_EQ(p.error(), c.want) << c.in << " got " << make_error_code(p.error()).message();
  }
}

// A reader may hand over the head and the first tunnel bytes together, and those bytes belong to
// the tunnel. The consumed count is how the caller finds where they start.
TEST(HttpResponseParser, LeavesBytesAfterTheHeadWhateverTheSplit) {
  const std::string head = "HTTP/1.1 200 Connection established\r\nVia: gw\r\n\r\n";
  const std::string in = head + "\x16\x03\x03 server hello";
  // Both ends are included, so an empty first piece and an empty second piece are covered; substr
  // accepts a position equal to the size.
  for (std::size_t split = 0; split <= in.size(); ++split) {
    ResponseParser p("CONNECT");
    ParseStep a = p.feed(std::string_view(in).substr(0, split));
    std::size_t consumed = a.consumed;
    // The second piece starts at split, not at a.consumed, which works because an unfinished head
    // takes all it is given. The head is 48 bytes: a split at 20 adds 20 and 28, while a split at
    // 50 finishes in the first feed with 48 and the second is never made.
    if (a.state == ParseState::needMore) consumed += p.feed(std::string_view(in).substr(split)).consumed;
    EXPECT_EQ(consumed, head.size()) << split;
    EXPECT_EQ(p.response().status, 200);
    EXPECT_EQ(p.response().header.get("Via"), "gw");
  }
}

// The final reply to CONNECT: interim heads before it are read and dropped,
// whatever their fields, and bytes after the final head stay unread.
TEST(HttpResponseParser, SkipsInterimRepliesToTheFinalOne) {
  struct Case {
    std::string in;
    int status;
    // Counts heads, not feeds: the 102 and 103 before the 407 give 2.
    unsigned skipped;
    std::string header;  // the "Via" field of the final reply
    Framing framing;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200, 0, "", Framing::untilClose},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nVia: gw\r\n\r\n", 200, 1, "gw", Framing::untilClose},
      // Fields of an interim reply do not leak into the final one, even a
      // framing field it may not carry.
      {"HTTP/1.1 102 Processing\r\nVia: early\r\nContent-Length: 5\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\n",
       407, 2, "", Framing::length},
      {"HTTP/1.1 199 Whatever\nVia: a\n\nHTTP/1.0 403 Forbidden\nVia: b\n\n", 403, 1, "b",
       Framing::untilClose},
  };
  for (const Case& c : cases) {
    const std::string in = c.in + "tunnel bytes";
    for (std::size_t split = 0; split <= in.size(); ++split) {
      ResponseParser p("CONNECT", Interim::skip);
      ParseStep a = p.feed(std::string_view(in).substr(0, split));
      std::size_t consumed = a.consumed;
      // A split right after an interim head must still report needMore. In the second case the 100
      // takes 25 bytes, so a split there consumes 25, then 28 for the final head, 53 in all.
      if (a.state == ParseState::needMore) {
        ParseStep b = p.feed(std::string_view(in).substr(split));
        ASSERT_EQ(b.state, ParseState::done) << c.in << " split " << split;
        consumed += b.consumed;
      }
      // Skipped heads count as consumed, since the caller has to step over them as well to reach
      // the tunnel bytes.
      EXPECT_EQ(consumed, c.in.size()) << c.in << " split " << split;
      EXPECT_EQ(p.response().status, c.status) << c.in;
      EXPECT_EQ(p.interimSkipped(), c.skipped) << c.in;
      EXPECT_EQ(p.response().header.get("Via"), c.header) << c.in;
      EXPECT_EQ(p.response().header.count("Link"), 0u) << c.in;
      EXPECT_EQ(p.response().framing, c.framing) << c.in;
    }
  }
  // Kept, an interim reply is a head of its own.
  ResponseParser keep("CONNECT");
  // Without Interim::skip the parser stops at the 100 and leaves the 200 unread; the status below
  // would otherwise be 200.
  EXPECT_EQ(keep.feed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n").state, ParseState::done);
  EXPECT_EQ(keep.response().status, 100);
}

TEST(HttpResponseParser, RefusesWhileSkippingInterimReplies) {
  // Each field line is 1009 bytes, so thirty of them with the status line and blank line make a
  // head of 30295 bytes. The sizes are chosen around the cap: two such heads and the short final
  // reply come to 60609 bytes and must pass, three come to 90904 and must fail. A cap moved
  // outside that range needs new padding here.
  const std::string field = "X-Pad: " + std::string(1000, 'p') + "\r\n";
  std::string interim = "HTTP/1.1 100 Continue\r\n";
  for (int i = 0; i < 30; ++i) interim += field;
  interim += "\r\n";  // about 30 KiB, well under the cap on its own
  struct Case {
    std::string in;
    HeadError want;
  };
  // A 101 is not skipped like other 1xx replies, whether it comes first or after a skipped 100.
  // The stray blank line after an interim head is taken as the next status line, and so refused.
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", HeadError::unaskedSwitch},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\n\r\n", HeadError::unaskedSwitch},
      // The cap is on all the heads together.
      {interim + interim + interim + "HTTP/1.1 200 OK\r\n\r\n", HeadError::tooLarge},
      {"HTTP/1.1 100 Continue\r\n\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", HeadError::badStatusLine},
      {"HTTP/1.1 100 Continue\r\nX : y\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", HeadError::badFieldName},
  };
  for (const Case& c : cases) {
    ResponseParser p("CONNECT", Interim::skip);
    ParseStep s = p.feed(c.in);
    // Only the first 80 bytes are printed, as the padded input would flood the log with some 90
    // KB.
    EXPECT_EQ(s.state, ParseState::failed) << c.in.substr(0, 80);
    EXPECT_EQ(p.error(), c.want) << c.in.substr(0, 80) << " got " << make_error_code(p.error()).message();
  }
  // Two such heads and the final reply fit.
  ResponseParser p("CONNECT", Interim::skip);
  EXPECT_EQ(p.feed(interim + interim + "HTTP/1.1 200 OK\r\n\r\n").state, ParseState::done);
  EXPECT_EQ(p.response().status, 200);
  // Skipped fields count towards the cap but are not kept in the final reply's header.
  EXPECT_EQ(p.response().header.count("X-Pad"), 0u);
  // Kept, a 101 is a reply like any other.
  ResponseParser keep("GET");
  EXPECT_EQ(keep.feed("HTTP/1.1 101 Switching Protocols\r\n\r\n").state, ParseState::done);
}

}  // namespace
}  // namespace korvel::http
