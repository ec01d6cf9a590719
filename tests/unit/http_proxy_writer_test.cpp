/*
 * Pins the exact bytes of the request heads that writeProxyHead produces. Client text goes through
 * RequestParser in parsed, a test may then edit the Request, and the writer returns either the
 * head or an error. Expected heads share one layout: request line, Host, User-Agent, body framing,
 * then the remaining fields sorted by name. Requests edited after parsing show that the writer
 * itself keeps line breaks out of the head. The other tests call punycodeHostPort,
 * sanitizeFieldValue and writeLastChunk directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/head_parser.hpp"
#include "http/proxy_writer.hpp"

namespace korvel::http {
namespace {

// The User-Agent written when the client sent none. Most cases send their own, so that this one
// does not turn up in their expected heads.
constexpr std::string_view kAgent = "test-agent/1";

// The head must be complete, since it is fed in a single step. A failed parse is reported but does
// not stop the caller, and the Request is returned by value because the parser ends here.
Request parsed(std::string_view head) {
  RequestParser p;
  ParseStep s = p.feed(head);
  EXPECT_EQ(s.state, ParseState::done) << head << " error " << make_error_code(p.error()).message();
  return p.request();
}

TEST(HttpProxyWriter, ExactHeads) {
  struct Case {
    std::string name, in, want;
  };
  // A missing User-Agent gets the default, while one sent empty suppresses the line. POST, PUT and
  // PATCH without a body get "Content-Length: 0"; GET and DELETE get no framing. Bytes outside
  // ASCII are escaped in the path but kept raw in the query. In "connect host:443" the lower-case
  // method leaves the target to be read as a URL with scheme "host" and opaque part "443". Some
  // literals are split after \xbc because the "c" that follows would be read as another hex digit.
  const Case cases[] = {
      {"fields after the fixed ones, sorted by name, repeated names in order",
       "GET http://example.com/a?b=1 HTTP/1.1\r\nHost: ignored\r\nX-B: 1\r\naccept: */*\r\nUser-Agent: "
       "curl/8\r\n"
       "x-b: 2\r\nCookie: c=1\r\nAccept-Language: en\r\n\r\n",
       "GET http://example.com/a?b=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl/8\r\nAccept: */*\r\n"
       "Accept-Language: en\r\nCookie: c=1\r\nX-B: 1\r\nX-B: 2\r\n\r\n"},
      {"no User-Agent: the default", "GET http://h/ HTTP/1.1\r\n\r\n",
       "GET http://h/ HTTP/1.1\r\nHost: h\r\nUser-Agent: test-agent/1\r\n\r\n"},
      {"empty User-Agent: none at all", "GET http://h/ HTTP/1.1\r\nUser-Agent:\r\n\r\n",
       "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"length", "POST http://h/up HTTP/1.1\r\nContent-Length: 12\r\nUser-Agent: u\r\n\r\n",
       "POST http://h/up HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\nContent-Length: 12\r\n\r\n"},
      {"POST without a body", "POST http://h/ HTTP/1.1\r\nUser-Agent: u\r\n\r\n",
       "POST http://h/ HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\nContent-Length: 0\r\n\r\n"},
      {"PUT with an explicit zero length",
       "PUT http://h/ HTTP/1.1\r\nUser-Agent: u\r\nContent-Length: 0\r\n\r\n",
       "PUT http://h/ HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\nContent-Length: 0\r\n\r\n"},
      {"PATCH without a body", "PATCH http://h/ HTTP/1.1\r\nUser-Agent: u\r\n\r\n",
       "PATCH http://h/ HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\nContent-Length: 0\r\n\r\n"},
      {"DELETE without a body gets no framing", "DELETE http://h/x HTTP/1.1\r\nUser-Agent: u\r\n\r\n",
       "DELETE http://h/x HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\n\r\n"},
      {"chunked with declared trailers",
       "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum, etag\r\nUser-Agent: "
       "u\r\n\r\n",
       "POST http://h/ HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\nTransfer-Encoding: chunked\r\nTrailer: "
       "Etag,X-Sum\r\n"
       "\r\n"},
      {"chunked without trailers",
       "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nUser-Agent: u\r\n\r\n",
       "POST http://h/ HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"IDN host in ASCII form, port kept",
       "GET http://b\xc3\xbc"
       "cher.example:8080/ HTTP/1.1\r\nUser-Agent: u\r\n\r\n",
       "GET http://xn--bcher-kva.example:8080/ HTTP/1.1\r\nHost: xn--bcher-kva.example:8080\r\nUser-Agent: "
       "u\r\n\r\n"},
      {"escaped IDN host", "GET http://b%C3%BCcher.example/ HTTP/1.1\r\nUser-Agent: u\r\n\r\n",
       "GET http://xn--bcher-kva.example/ HTTP/1.1\r\nHost: xn--bcher-kva.example\r\nUser-Agent: u\r\n\r\n"},
      {"IPv6 zone removed", "GET http://[fe80::1%25en0]:8080/x HTTP/1.1\r\nUser-Agent: u\r\n\r\n",
       "GET http://[fe80::1]:8080/x HTTP/1.1\r\nHost: [fe80::1]:8080\r\nUser-Agent: u\r\n\r\n"},
      {"empty path becomes /", "GET http://h:81 HTTP/1.1\r\nUser-Agent: u\r\n\r\n",
       "GET http://h:81/ HTTP/1.1\r\nHost: h:81\r\nUser-Agent: u\r\n\r\n"},
      {"a ? with an empty query stays", "GET http://h/p? HTTP/1.1\r\nUser-Agent: u\r\n\r\n",
       "GET http://h/p? HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\n\r\n"},
      {"path escaping", "GET http://h/caf\xc3\xa9\"x?q=\xc3\xa9 HTTP/1.1\r\nUser-Agent: u\r\n\r\n",
       "GET http://h/caf%C3%A9%22x?q=\xc3\xa9 HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\n\r\n"},
      {"escapes kept as written", "GET http://h/a%2Fb/%7e? HTTP/1.1\r\nUser-Agent: u\r\n\r\n",
       "GET http://h/a%2Fb/%7e? HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\n\r\n"},
      {"scheme lower-cased, host as written", "GET HTTPS://Example.COM/ HTTP/1.1\r\nUser-Agent: u\r\n\r\n",
       "GET https://Example.COM/ HTTP/1.1\r\nHost: Example.COM\r\nUser-Agent: u\r\n\r\n"},
      {"opaque target: its opaque part alone, host from the Host field",
       "connect host:443 HTTP/1.1\r\nHost: h:443\r\nUser-Agent: u\r\n\r\n",
       "connect 443 HTTP/1.1\r\nHost: h:443\r\nUser-Agent: u\r\n\r\n"},
      {"origin form", "GET /p?q HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\n\r\n",
       "GET /p?q HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\n\r\n"},
      {"fields the fixed lines replace are not copied",
       "POST http://h/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\nUser-Agent: u\r\nZ: z\r\n\r\n",
       "POST http://h/ HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\nContent-Length: 3\r\nZ: z\r\n\r\n"},
  };
  for (const Case& c : cases) {
    auto head = writeProxyHead(parsed(c.in), kAgent);
    // Stops the test here on a refusal, as the next line reads the head and there would be none.
    ASSERT_TRUE(head.ok()) << c.name << ": " << head.error().text;
    EXPECT_EQ(*head, c.want) << c.name;
  }
}

TEST(HttpProxyWriter, AsForwardModeLeavesTheHeader) {
  // The caller has already dropped hop-by-hop fields and set its own; they
  // are written at their sorted places like any other field.
  Request r = parsed(
      "GET http://h/ HTTP/1.1\r\nUser-Agent: u\r\nProxy-Authorization: Basic old\r\nConnection: "
      "keep-alive\r\n"
      "X-Custom: 1\r\n\r\n");
  r.header.remove("Connection");
  r.header.set("Proxy-Authorization", "Bearer tok");
  // Set last but written first of the three remaining fields: the place in the header has no
  // effect on the order of different names, only the sort does.
  r.header.set("Connection", "close");
  auto head = writeProxyHead(r, kAgent);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head,
            "GET http://h/ HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\nConnection: close\r\n"
            "Proxy-Authorization: Bearer tok\r\nX-Custom: 1\r\n\r\n");
}

TEST(HttpProxyWriter, ManyFieldsSortedLikeStrings) {
  // Names that share their first 8 bytes or more, that begin one another,
  // and that differ in one byte only; each value says where it was in the
  // client's head. The order must be that of the names as strings, values
  // of one name in the order received.
  const std::vector<std::string> names = {"Sec-Fetch-Site",
                                          "Sec-Fetch-Mode",
                                          "Sec-Fetch",
                                          "Sec-Fetch-",
                                          "Accept",
                                          "Accept-Encoding",
                                          "A",
                                          "Ab",
                                          "Aa",
                                          "X-Long-Name-Number-1",
                                          "X-Long-Name-Number-2",
                                          "~",
                                          "!",
                                          "Sec-Fetch-Dest",
                                          "12345678",
                                          "123456789"};
  std::string in = "GET http://h/ HTTP/1.1\r\nUser-Agent: u\r\n";
  std::vector<std::pair<std::string, std::string>> want;
  for (std::size_t i = 0; i < 3000; ++i) {
    // 7 and 16 have no common factor, so i * 7 alone would step through all 16 names; i / 5 shifts
    // the pattern, so i = 5 picks 36 % 16 = 4 instead of 3. The names are already in canonical
    // form, since the parser would turn "x-b" into "X-B" and the comparison would fail.
    const std::string& name = names[(i * 7 + i / 5) % names.size()];
    in += name + ": " + std::to_string(i) + "\r\n";
    want.emplace_back(name, std::to_string(i));
  }
  in += "\r\n";
  // Compares names alone and has to be stable. Comparing whole pairs would also sort the values as
  // text, putting "10" before "9", and lose the order received.
  std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Host and User-Agent stand outside the sort; sorted with the rest, they would come after names
  // such as "!" and "Accept".
  std::string expected = "GET http://h/ HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\n";
  for (const auto& [name, value] : want) expected += name + ": " + value + "\r\n";
  expected += "\r\n";
  auto head = writeProxyHead(parsed(in), kAgent);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head, expected);
  // Written into room reserved to its size: it never grew, so no block
  // with a part of it (the token, in forward mode) went back unwiped.
  EXPECT_EQ(head->capacity(), head->size());
}

TEST(HttpProxyWriter, ValuesCannotBreakLines) {
  Request r = parsed("GET http://h/ HTTP/1.1\r\n\r\n");
  // Added straight to the header, so no parser has looked at the value. CR and LF each become a
  // space and the ends are trimmed, which leaves "agent  X-Evil: 1" with two spaces, on one line.
  r.header.add("User-Agent", " \tagent\r\nX-Evil: 1\r\n");
  r.header.add("X-Multi", "a\rb\nc");
  auto head = writeProxyHead(r, kAgent);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head,
            "GET http://h/ HTTP/1.1\r\nHost: h\r\nUser-Agent: agent  X-Evil: 1\r\nX-Multi: a b c\r\n\r\n");

  // A value that is nothing but line breaks sanitizes to empty: no User-Agent.
  Request blank = parsed("GET http://h/ HTTP/1.1\r\n\r\n");
  // Two spaces after the replacement, nothing after the trim. The field still counts as sent, so
  // the default agent must not take its place.
  blank.header.add("User-Agent", "\r\n");
  head = writeProxyHead(blank, kAgent);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head, "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n");
}

TEST(HttpProxyWriter, Refusals) {
  struct Case {
    std::string name;
    Request req;
    // Left empty where just the refusal matters and not its wording.
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"a host with bytes a Host field may not hold", parsed("GET http://a<b/ HTTP/1.1\r\n\r\n"),
                   "http: invalid Host header"});
  Request spaced = parsed("GET http://h/ HTTP/1.1\r\n\r\n");
  // The Host line is written from this member, not from the url, so changing it alone is enough to
  // reach the check.
  spaced.host = "h\r\nX-Evil: 1";
  cases.push_back({"a host that would break the line", spaced, "http: invalid Host header"});
  Request control = parsed("GET http://h/ HTTP/1.1\r\n\r\n");
  // The query goes into the request line without escaping, so a line feed in it has to be refused;
  // nothing further on would make it harmless.
  control.url.rawQuery = "a\nb";
  cases.push_back({"a control byte in the request line", control,
                   "net/http: can't write control character in Request.URL"});
  Request badName = parsed("GET http://h/ HTTP/1.1\r\n\r\n");
  // The byte \xff does not occur in valid UTF-8, so the name cannot be converted to an ASCII form.
  badName.host = "\xff.example";
  cases.push_back({"a non-ASCII host without an ASCII form", badName, ""});
  for (const Case& c : cases) {
    auto head = writeProxyHead(c.req, kAgent);
    // The streamed part is evaluated when the assertion fails, which is when a head exists, so
    // reading *head here is sound.
    ASSERT_FALSE(head.ok()) << c.name << " wrote " << *head;
    if (!c.error.empty()) {
      EXPECT_EQ(head.error().text, c.error) << c.name;
    }
  }
}

TEST(HttpProxyWriter, OpaqueWithSlashesKeepsItsScheme) {
  Request r = parsed("GET http://h/ HTTP/1.1\r\nUser-Agent: u\r\n\r\n");
  // Clears the host and path that came from parsing, so the target is built from the members set
  // below. The request's own host stays "h" and still supplies the Host line.
  r.url = Url{};
  r.url.scheme = "http";
  // An opaque part that begins with "//" is written after the scheme, "http:" + "//other/p" +
  // "?q". One without slashes stands alone, as "443" does in ExactHeads.
  r.url.opaque = "//other/p";
  r.url.rawQuery = "q";
  auto head = writeProxyHead(r, kAgent);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head, "GET http://other/p?q HTTP/1.1\r\nHost: h\r\nUser-Agent: u\r\n\r\n");
}

TEST(HttpProxyWriter, PunycodeHostPort) {
  struct Case {
    std::string in, want;
  };
  // The port is set aside and put back unchanged. Upper case is folded only in names that need
  // converting: "Example.com" keeps its capital, while the capitals of the third bücher case are
  // gone from its result. In the last case each label is converted by itself.
  const Case cases[] = {
      {"example.com", "example.com"},
      {"Example.com:80", "Example.com:80"},  // ASCII is left exactly as it is
      {"[::1]:443", "[::1]:443"},
      {"", ""},
      {"b\xc3\xbc"
       "cher.example",
       "xn--bcher-kva.example"},
      {"b\xc3\xbc"
       "cher.example:8443",
       "xn--bcher-kva.example:8443"},
      {"B\xc3\x9c"
       "CHER.example",
       "xn--bcher-kva.example"},
      {"\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88", "xn--r8jz45g.xn--zckzah"},
  };
  for (const Case& c : cases) {
    auto out = punycodeHostPort(c.in);
    ASSERT_TRUE(out.ok()) << c.in << ": " << out.error().text;
    EXPECT_EQ(*out, c.want) << c.in;
  }
  // Invalid UTF-8 inside a name is an error, not something to pass through. The literal is split
  // because "b" is a hex digit and would extend the escape.
  EXPECT_FALSE(punycodeHostPort("a\xff"
                                "b")
                   .ok());
}

TEST(HttpProxyWriter, SanitizeFieldValue) {
  struct Case {
    std::string in, want;
  };
  // Line breaks are replaced before the ends are trimmed: "\r\n a \r\n" first becomes "a" with
  // three spaces on either side, then "a". In the other order those spaces would stay. A tab
  // inside the value is kept.
  const Case cases[] = {
      {"plain", "plain"}, {" \t padded \t ", "padded"},
      {"a\r\nb", "a  b"}, {"\r\n a \r\n", "a"},
      {"a\tb", "a\tb"},   {"", ""},
      {"\r\n\t ", ""},    {"x\ry\nz", "x y z"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeFieldValue(c.in), c.want) << c.in;
}

TEST(HttpProxyWriter, LastChunk) {
  Header received;
  received.add("X-Sum", "1");
  received.add("Etag", "\"e\"");
  received.add("X-Undeclared", "z");
  received.add("X-Sum", "2 \r\n");
  // The declared list decides what is sent: X-Undeclared was received but is dropped, and
  // X-Missing was declared but gets no line. Both X-Sum values are kept in the order received, the
  // second cleaned to "2".
  EXPECT_EQ(writeLastChunk("Etag,X-Missing,X-Sum", received),
            "0\r\nEtag: \"e\"\r\nX-Sum: 1\r\nX-Sum: 2\r\n\r\n");
  // The same list in the other order gives the same bytes, as the fields are written sorted by
  // name.
  EXPECT_EQ(writeLastChunk("X-Sum,Etag", received), "0\r\nEtag: \"e\"\r\nX-Sum: 1\r\nX-Sum: 2\r\n\r\n");
  // With nothing declared, none of the received fields is sent and just the closing chunk remains.
  EXPECT_EQ(writeLastChunk({}, received), "0\r\n\r\n");
}

}  // namespace
}  // namespace korvel::http
