#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/head_parser.hpp"

namespace korvel::http {
namespace {

using namespace std::string_literals;

struct Outcome {
  ParseState state = ParseState::needMore;
  HeadError error = HeadError::ok;
  std::size_t consumed = 0;
  Request request;
};

Outcome parseWhole(std::string_view in) {
  RequestParser p;
  ParseStep s = p.feed(in);
  return {s.state, p.error(), s.consumed, p.request()};
}

// The same bytes, one feed() per byte: the result must not depend on how
// the reads happened to split the stream.
Outcome parseBytewise(std::string_view in) {
  RequestParser p;
  Outcome out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    ParseStep s = p.feed(in.substr(i, 1));
    // Each step reports only the bytes taken by that call, so they are added up to match the
    // single count of parseWhole().
    out.consumed += s.consumed;
    // Stops at the first final state, so bytes after the head or after an error are never fed. If
    // the input ends first, out.state keeps its initial needMore.
    if (s.state != ParseState::needMore) {
      out.state = s.state;
      break;
    }
  }
  out.error = p.error();
  out.request = p.request();
  return out;
}

std::string fieldsOf(const Header& h) {
  std::string out;
  for (const Field& f : h.fields()) out.append(f.name).append(": ").append(f.value).append("\n");
  return out;
}

TEST(HttpRequestParser, Accepted) {
  struct Case {
    std::string in;
    std::string method, scheme, host, path, fields;
    // Rows that leave out the last two members expect no body. Content-Length: 0 is such a row, as
    // a zero length gives Framing::none.
    Framing framing = Framing::none;
    std::uint64_t length = 0;
  };
  // Some rows sit on a boundary. 18446744073709551615 is the largest 64-bit value and passes,
  // while one more is refused in the next table. Two Content-Length fields pass when both say 7.
  // "user:pw@h:443/path?q" keeps h:443 as the host and drops the credentials, and "h:" keeps its
  // colon with an empty port. In "h%25x" the escape is decoded once, giving h%x.
  const Case cases[] = {
      // Absolute form: the target's host wins over the Host field, which is removed.
      {"GET http://a.example/p?q=1 HTTP/1.1\r\nHost: b.example\r\nAccept: */*\r\n\r\n", "GET", "http",
       "a.example", "/p", "Accept: */*\n"},
      // Origin form takes the Host field.
      {"GET /p HTTP/1.1\r\nHost: b.example:8080\r\n\r\n", "GET", "", "b.example:8080", "/p", ""},
      {"GET /p HTTP/1.1\r\n\r\n", "GET", "", "", "/p", ""},
      // Bare LF line endings, names made canonical, values trimmed.
      {"GET http://h/ HTTP/1.0\nx-thing: \t v a l \t\nACCEPT:x\n\n", "GET", "http", "h", "/",
       "X-Thing: v a l\nAccept: x\n"},
      // CONNECT authority forms.
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: other\r\n\r\n", "CONNECT", "", "example.com:443", "", ""},
      {"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", "CONNECT", "", "[::1]:443", "", ""},
      {"CONNECT h%25x:443 HTTP/1.1\r\n\r\n", "CONNECT", "", "h%x:443", "", ""},
      {"CONNECT b%C3%BCcher.example:443 HTTP/1.1\r\n\r\n", "CONNECT", "",
       "b\xc3\xbc"
       "cher.example:443",
       "", ""},
      {"CONNECT user:pw@h:443/path?q HTTP/1.1\r\n\r\n", "CONNECT", "", "h:443", "/path", ""},
      {"CONNECT h: HTTP/1.1\r\n\r\n", "CONNECT", "", "h:", "", ""},
      // A CONNECT path has no authority: the Host field names the target, if any.
      {"CONNECT /rpc HTTP/1.1\r\nHost: h:1\r\n\r\n", "CONNECT", "", "h:1", "/rpc", ""},
      {"CONNECT /rpc HTTP/1.1\r\n\r\n", "CONNECT", "", "", "/rpc", ""},
      // Not exactly "CONNECT": the bare authority reads as scheme and opaque part.
      {"connect host:443 HTTP/1.1\r\n\r\n", "connect", "host", "", "", ""},
      // Pragma: no-cache implies Cache-Control: no-cache when none is there.
      {"GET http://h/ HTTP/1.1\r\nPragma: no-cache\r\n\r\n", "GET", "http", "h", "/",
       "Pragma: no-cache\nCache-Control: no-cache\n"},
      {"GET http://h/ HTTP/1.1\r\nPragma: no-cache\r\ncache-control: max-age=0\r\n\r\n", "GET", "http", "h",
       "/", "Pragma: no-cache\nCache-Control: max-age=0\n"},
      {"GET http://h/ HTTP/1.1\r\nPragma: no-cache, x\r\n\r\n", "GET", "http", "h", "/",
       "Pragma: no-cache, x\n"},
      {"GET http://h/ HTTP/1.1\r\nPragma: x\r\nPragma: no-cache\r\n\r\n", "GET", "http", "h", "/",
       "Pragma: x\nPragma: no-cache\n"},
      // Framing.
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "POST", "http", "h", "/",
       "Content-Length: 5\n", Framing::length, 5},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n", "POST", "http", "h", "/",
       "Content-Length: 7\nContent-Length: 7\n", Framing::length, 7},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST", "http", "h", "/",
       "Content-Length: 0\n"},
      {"POST http://h/ HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", "POST", "http", "h", "/",
       "Content-Length: 18446744073709551615\n", Framing::length, 18446744073709551615u},
      {"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: cHuNkEd\r\n\r\n", "POST", "http", "h", "/",
       "Transfer-Encoding: cHuNkEd\n", Framing::chunked},
      // Bytes a host field may hold.
      {"GET / HTTP/1.1\r\nHost: [fe80::1%en0]:80\r\n\r\n", "GET", "", "[fe80::1%en0]:80", "/", ""},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET", "", "", "/", ""},
      // A Host value that is not used may hold odd bytes (but no control byte).
      {"GET http://example.com/ HTTP/1.1\r\nHost: user@example.com\r\n\r\n", "GET", "http", "example.com",
       "/", ""},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: a b\r\n\r\n", "CONNECT", "", "example.com:443", "", ""},
      // Origin form is refused with a 400 later, whatever its Host.
      {"HEAD /p HTTP/1.1\r\nHost: http://h.example/\r\n\r\n", "HEAD", "", "http://h.example/", "/p", ""},
  };
  for (const Case& c : cases) {
    // Both outcomes are held against the same row, so a failure in the bytewise run alone points
    // at state lost between feeds, not at the grammar.
    for (const Outcome& o : {parseWhole(c.in), parseBytewise(c.in)}) {
      ASSERT_EQ(o.state, ParseState::done) << c.in << " error " << make_error_code(o.error).message();
      // Every row ends with its blank line and nothing after it, so the parser has to take the
      // whole input.
      EXPECT_EQ(o.consumed, c.in.size()) << c.in;
      const Request& r = o.request;
      EXPECT_EQ(r.method, c.method) << c.in;
      EXPECT_EQ(r.url.scheme, c.scheme) << c.in;
      EXPECT_EQ(r.host, c.host) << c.in;
      EXPECT_EQ(r.url.path, c.path) << c.in;
      EXPECT_EQ(fieldsOf(r.header), c.fields) << c.in;
      EXPECT_EQ(r.framing, c.framing) << c.in;
      EXPECT_EQ(r.contentLength, c.length) << c.in;
    }
  }
}

TEST(HttpRequestParser, RequestLineParts) {
  Outcome o = parseWhole("OPTIONS * HTTP/1.0\r\n\r\n");
  ASSERT_EQ(o.state, ParseState::done);
  EXPECT_EQ(o.request.target, "*");
  EXPECT_EQ(o.request.major, 1);
  EXPECT_EQ(o.request.minor, 0);

  // The raw target is kept as sent while the path is decoded, so %20 becomes a space only in
  // url.path. The query is neither decoded nor checked: %zz passes here, but the same escape in a
  // path is refused as badTarget.
  o = parseWhole("GET http://h/a%20b?x=%zz HTTP/1.1\r\n\r\n");
  ASSERT_EQ(o.state, ParseState::done);
  EXPECT_EQ(o.request.target, "http://h/a%20b?x=%zz");
  EXPECT_EQ(o.request.url.path, "/a b");
  EXPECT_EQ(o.request.url.rawQuery, "x=%zz");

  o = parseWhole("connect host:443 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(o.state, ParseState::done);
  EXPECT_EQ(o.request.url.opaque, "443");
}

TEST(HttpRequestParser, Refused) {
  struct Case {
    std::string in;
    HeadError want;
  };
  // A valid request line to put in front of the field rows, so their errors must come from what
  // follows it.
  const std::string ok = "GET http://h/ HTTP/1.1\r\n";
  // Each row fixes one exact error. In "GET  / HTTP/1.1" the second space ends an empty target, so
  // "/ HTTP/1.1" is taken for the version and the error is badVersion. The row with a NUL uses an
  // s literal because a plain one would be cut at the NUL, losing the bad byte and the end of the
  // head. Lengths 5 and 05 are refused although they are the same number. 18446744073709551616 is
  // one past the 64-bit range.
  const Case cases[] = {
      // Request line.
      {"\r\nGET / HTTP/1.1\r\n\r\n", HeadError::badRequestLine},
      {"GET /\r\n\r\n", HeadError::badRequestLine},
      {"GET\r\n\r\n", HeadError::badRequestLine},
      {" GET / HTTP/1.1\r\n\r\n", HeadError::badMethod},
      {"G(T / HTTP/1.1\r\n\r\n", HeadError::badMethod},
      {"GET / HTTP/1.1 \r\n\r\n", HeadError::badVersion},
      {"GET  / HTTP/1.1\r\n\r\n", HeadError::badVersion},
      {"GET / HTTP/1.10\r\n\r\n", HeadError::badVersion},
      {"GET / HTTP/11\r\n\r\n", HeadError::badVersion},
      {"GET / http/1.1\r\n\r\n", HeadError::badVersion},
      {"GET / HTTP/a.1\r\n\r\n", HeadError::badVersion},
      {"GET rel/path HTTP/1.1\r\n\r\n", HeadError::badTarget},
      {"GET 127.0.0.1:80 HTTP/1.1\r\n\r\n", HeadError::badTarget},
      {"GET http://h/\x01 HTTP/1.1\r\n\r\n", HeadError::badTarget},
      {"GET http://h/%zz HTTP/1.1\r\n\r\n", HeadError::badTarget},
      // CONNECT authorities: escapes of ASCII bytes and non-digit ports.
      {"CONNECT h:https HTTP/1.1\r\n\r\n", HeadError::badTarget},
      {"CONNECT h:44x HTTP/1.1\r\n\r\n", HeadError::badTarget},
      {"CONNECT h%41:443 HTTP/1.1\r\n\r\n", HeadError::badTarget},
      {"CONNECT h%00:443 HTTP/1.1\r\n\r\n", HeadError::badTarget},
      {"CONNECT h%0d%0aX:443 HTTP/1.1\r\n\r\n", HeadError::badTarget},
      {"CONNECT h%:443 HTTP/1.1\r\n\r\n", HeadError::badTarget},
      {"CONNECT a{b:443 HTTP/1.1\r\n\r\n", HeadError::badTarget},
      // A zone may escape a space, which would split the gateway's CONNECT line.
      {"CONNECT [fe80::1%25a%20b]:443 HTTP/1.1\r\n\r\n", HeadError::badTarget},
      // Line endings.
      {"GET http://h/ HTTP/1.1\rX: y\r\n\r\n", HeadError::badLineEnding},
      {ok + "X: a\rb\r\n\r\n", HeadError::badLineEnding},
      {ok + "X: a\r\r\n\r\n", HeadError::badLineEnding},
      {ok + "\r\r\n", HeadError::badLineEnding},
      // Field lines.
      {ok + "Host : h\r\n\r\n", HeadError::badFieldName},
      {ok + "X\t: v\r\n\r\n", HeadError::badFieldName},
      {ok + ": v\r\n\r\n", HeadError::badFieldName},
      {ok + "NoColon\r\n\r\n", HeadError::badFieldName},
      {ok + "X(y): v\r\n\r\n", HeadError::badFieldName},
      {ok + "X: a\0b\r\n\r\n"s, HeadError::badFieldValue},
      {ok + "X: a\x01\r\n\r\n", HeadError::badFieldValue},
      {ok + "X: a\x7f\r\n\r\n", HeadError::badFieldValue},
      {ok + "X: a\r\n continued\r\n\r\n", HeadError::obsFold},
      {ok + "X: a\r\n\tcontinued\r\n\r\n", HeadError::obsFold},
      // Host.
      {ok + "Host: a\r\nHost: a\r\n\r\n", HeadError::duplicateHost},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", HeadError::duplicateHost},
      // Odd bytes in a Host field that names a CONNECT's target; a control
      // byte (a tab is the one a field value may otherwise hold) in any.
      {"CONNECT /x HTTP/1.1\r\nHost: a b\r\n\r\n", HeadError::badHost},
      {"CONNECT /x HTTP/1.1\r\nHost: a<b\r\n\r\n", HeadError::badHost},
      {"CONNECT /x HTTP/1.1\r\nHost: a/b\r\n\r\n", HeadError::badHost},
      {"CONNECT /x HTTP/1.1\r\nHost: user@h:443\r\n\r\n", HeadError::badHost},
      {"CONNECT /x HTTP/1.1\r\nHost: b\xc3\xbc\r\n\r\n", HeadError::badHost},
      {"CONNECT /x HTTP/1.1\r\nHost: a\tb\r\n\r\n", HeadError::badHost},
      {"CONNECT h:443 HTTP/1.1\r\nHost: a\tb\r\n\r\n", HeadError::badHost},
      {"GET http://h/ HTTP/1.1\r\nHost: a\tb\r\n\r\n", HeadError::badHost},
      {"GET / HTTP/1.1\r\nHost: a\tb\r\n\r\n", HeadError::badHost},
      // Framing: every shape two servers might read differently.
      {ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", HeadError::lengthAndChunked},
      {ok + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n", HeadError::lengthAndChunked},
      {ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", HeadError::badContentLength},
      {ok + "Content-Length: 5\r\nContent-Length: 05\r\n\r\n", HeadError::badContentLength},
      {ok + "Content-Length: +5\r\n\r\n", HeadError::badContentLength},
      {ok + "Content-Length: -1\r\n\r\n", HeadError::badContentLength},
      {ok + "Content-Length: 0x5\r\n\r\n", HeadError::badContentLength},
      {ok + "Content-Length: 5 5\r\n\r\n", HeadError::badContentLength},
      {ok + "Content-Length: 5,5\r\n\r\n", HeadError::badContentLength},
      {ok + "Content-Length:\r\n\r\n", HeadError::badContentLength},
      {ok + "Content-Length: 18446744073709551616\r\n\r\n", HeadError::badContentLength},
      {ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", HeadError::badTransferEncoding},
      {ok + "Transfer-Encoding: gzip\r\n\r\n", HeadError::badTransferEncoding},
      {ok + "Transfer-Encoding: chunked, chunked\r\n\r\n", HeadError::badTransferEncoding},
      {ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       HeadError::badTransferEncoding},
      {ok + "Transfer-Encoding: \r\n\r\n", HeadError::badTransferEncoding},
      // Trailer names that would reframe the body.
      {ok + "Transfer-Encoding: chunked\r\nTrailer: x, content-length\r\n\r\n", HeadError::badTrailer},
      {ok + "Transfer-Encoding: chunked\r\nTrailer: TRAILER\r\n\r\n", HeadError::badTrailer},
      {ok + "Transfer-Encoding: chunked\r\nTrailer: transfer-encoding\r\n\r\n", HeadError::badTrailer},
  };
  for (const Case& c : cases) {
    for (const Outcome& o : {parseWhole(c.in), parseBytewise(c.in)}) {
      // The consumed count is not compared, so how far the parser reads before refusing is left
      // open. EXPECT lets the loop go on, and one run lists all failing rows.
      EXPECT_EQ(o.state, ParseState::failed) << c.in;
      EXPECT_EQ(o.error, c.want) << c.in << " got " << make_error_code(o.error).message();
    }
  }
}

TEST(HttpRequestParser, DeclaredTrailers) {
  Outcome o = parseWhole(
      "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: x-b, X-A ,,x-b\r\n"
      "Trailer: etag\r\n\r\n");
  ASSERT_EQ(o.state, ParseState::done);
  EXPECT_EQ(o.request.trailerNames, "Etag,X-A,X-B");
  // The field itself stays; forward mode drops it with the other hop-by-hop fields.
  EXPECT_EQ(o.request.header.count("Trailer"), 2u);

  // Without a chunked body there is nowhere to put trailers: ignored, not refused.
  o = parseWhole("POST http://h/ HTTP/1.1\r\nContent-Length: 1\r\nTrailer: content-length\r\n\r\n");
  ASSERT_EQ(o.state, ParseState::done);
  EXPECT_TRUE(o.request.trailerNames.empty());
}

TEST(HttpRequestParser, FieldsTakeNoMoreRoomThanTheyArrivedIn) {
  // 13,000 fields of five bytes, and 20 of three thousand: the parsed
  // fields take no more memory than their lines did on the wire (as the
  // parser grows its storage, never more than a head's cap).
  for (std::size_t count : {13000u, 20u}) {
    const std::string line = "GET http://h/ HTTP/1.1\r\n";
    const std::size_t each = (kMaxHeadBytes - 100 - line.size()) / count;
    std::string fields;
    for (std::size_t i = 0; i < count; ++i) {
      fields += static_cast<char>('a' + i % 26);
      fields += ":" + std::string(each - 4, 'v') + "\r\n";
    }
    RequestParser p;
    ASSERT_EQ(p.feed(line + fields + "\r\n").state, ParseState::done) << count;
    const Header& h = p.request().header;
    EXPECT_EQ(h.size(), count);
    EXPECT_LE(h.storageBytes(), kMaxHeadBytes) << count;
    EXPECT_LE(Header(h).storageBytes(), fields.size()) << count;
  }
}

TEST(HttpRequestParser, LeavesBytesAfterTheHead) {
  const std::string head = "POST http://h/ HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  RequestParser p;
  // The temporary string is gone after this statement, so the parser must keep what it needs of
  // these ten bytes itself. They count as consumed even though the head is not complete.
  ParseStep s = p.feed(head.substr(0, 10));
  EXPECT_EQ(s.state, ParseState::needMore);
  EXPECT_EQ(s.consumed, 10u);
  // The second piece completes the 46-byte head after 36 bytes. The three body bytes and the
  // request behind them must be left to the caller, who would otherwise lose them.
  s = p.feed(head.substr(10) + "abcGET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(s.state, ParseState::done);
  EXPECT_EQ(s.consumed, head.size() - 10);
  // Finished: further input is not looked at.
  s = p.feed("more");
  EXPECT_EQ(s.state, ParseState::done);
  EXPECT_EQ(s.consumed, 0u);

  // A CONNECT followed at once by the client's TLS hello.
  const std::string connect = "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n";
  Outcome o = parseWhole(connect + "\x16\x03\x01\x02\x00\x01");
  EXPECT_EQ(o.state, ParseState::done);
  EXPECT_EQ(o.consumed, connect.size());
}

TEST(HttpRequestParser, HeadSizeCap) {
  const std::string line = "GET http://h/ HTTP/1.1\r\n";
  const std::string prefix = "X: ";
  // The 2 and 2 are the CRLF of the field line and the CRLF of the blank line. With a 24-byte
  // request line and a 3-byte prefix, fill is kMaxHeadBytes - 31, which makes the head exactly as
  // long as the cap.
  const std::size_t fill = kMaxHeadBytes - line.size() - prefix.size() - 2 - 2;
  const std::string exact = line + prefix + std::string(fill, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), kMaxHeadBytes);
  Outcome o = parseWhole(exact);
  EXPECT_EQ(o.state, ParseState::done);
  EXPECT_EQ(o.request.header.get("X").size(), fill);

  // One more byte tips it over: a head of exactly the cap is allowed, cap plus one is not.
  const std::string over = line + prefix + std::string(fill + 1, 'a') + "\r\n\r\n";
  o = parseWhole(over);
  EXPECT_EQ(o.state, ParseState::failed);
  EXPECT_EQ(o.error, HeadError::tooLarge);

  // A line that never ends fails as soon as it crosses the cap, in
  // whatever pieces it arrives.
  RequestParser p;
  const std::string piece(64 * 1024, 'a');
  std::size_t fed = 0;
  ParseStep s{ParseState::needMore, 0};
  // The second condition guards against an endless loop should the parser never fail.
  while (s.state == ParseState::needMore && fed <= 2 * kMaxHeadBytes) {
    s = p.feed(piece);
    fed += piece.size();
  }
  EXPECT_EQ(s.state, ParseState::failed);
  EXPECT_EQ(p.error(), HeadError::tooLarge);
  // After exactly kMaxHeadBytes the parser still asks for more, and the next piece crosses the
  // cap. Since fed grows in steps of 65536, this equality can hold only while kMaxHeadBytes is a
  // multiple of 64 KiB; a cap that is not would need another piece size here.
  EXPECT_EQ(fed, kMaxHeadBytes + piece.size());
}

TEST(HttpRequestParser, ErrorCodes) {
  std::error_code ec = HeadError::duplicateHost;
  // Compared by address, because std::error_category objects are equal only when they are the same
  // object.
  EXPECT_EQ(&ec.category(), &headErrorCategory());
  EXPECT_EQ(ec.message(), "too many Host headers");
  // An error_code is false only for value 0, so HeadError::ok has to stay 0.
  EXPECT_FALSE(std::error_code(HeadError::ok));
}

}  // namespace
}  // namespace korvel::http
