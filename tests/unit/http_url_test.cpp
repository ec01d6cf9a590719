#include <gtest/gtest.h>

#include <string>

#include "http/url.hpp"

namespace korvel::http {
namespace {

using namespace std::string_literals;

// The parsed parts of a URL, compared as one value so that a table row shows
// every part at once.
struct Parts {
  std::string scheme{}, opaque{}, user{}, password{}, host{}, path{}, rawPath{}, query{}, fragment{};
  bool hasUser = false, hasPassword = false, forceQuery = false;
  bool operator==(const Parts&) const = default;
};

Parts partsOf(const Url& u) {
  return {u.scheme,  u.opaque,   u.username, u.password, u.host,        u.path,
          u.rawPath, u.rawQuery, u.fragment, u.hasUser,  u.hasPassword, u.forceQuery};
}

std::ostream& operator<<(std::ostream& os, const Parts& p) {
  return os << "scheme=" << p.scheme << " opaque=" << p.opaque << " user=" << p.user << "(" << p.hasUser
            << ") password=" << p.password << "(" << p.hasPassword << ") host=" << p.host
            << " path=" << p.path << " rawPath=" << p.rawPath << " query=" << p.query << "(" << p.forceQuery
            << ") fragment=" << p.fragment;
}

TEST(HttpUrl, ParseTable) {
  struct Case {
    std::string in;
    Parts want;
  };
  const Case cases[] = {
      {"http://example.com/a/b?x=1#frag",
       {.scheme = "http", .host = "example.com", .path = "/a/b", .query = "x=1", .fragment = "frag"}},
      {"HTTPS://GW.example:8443", {.scheme = "https", .host = "GW.example:8443"}},
      {"http://user:p%40ss@gw:3128/",
       {.scheme = "http",
        .user = "user",
        .password = "p@ss",
        .host = "gw:3128",
        .path = "/",
        .hasUser = true,
        .hasPassword = true}},
      // The last "@" ends the user information.
      {"http://a@b@host/", {.scheme = "http", .user = "a@b", .host = "host", .path = "/", .hasUser = true}},
      {"http://user:@h",
       {.scheme = "http", .user = "user", .host = "h", .hasUser = true, .hasPassword = true}},
      {"http://[::1]:80/", {.scheme = "http", .host = "[::1]:80", .path = "/"}},
      {"http://[fe80::1%25en0]:8080/", {.scheme = "http", .host = "[fe80::1%en0]:8080", .path = "/"}},
      {"http://[fe80::1%25%65n0]/", {.scheme = "http", .host = "[fe80::1%en0]", .path = "/"}},
      {"http://h:/", {.scheme = "http", .host = "h:", .path = "/"}},
      {"http://h%25/", {.scheme = "http", .host = "h%", .path = "/"}},
      {"http://b%C3%BCcher.example/",
       {.scheme = "http",
        .host = "b\xc3\xbc"
                "cher.example",
        .path = "/"}},
      {"http://b\xc3\xbc"
       "cher.example/",
       {.scheme = "http",
        .host = "b\xc3\xbc"
                "cher.example",
        .path = "/"}},
      {"http://a<b/", {.scheme = "http", .host = "a<b", .path = "/"}},
      // Opaque: a scheme and a colon without "//".
      {"mailto:someone@example.com", {.scheme = "mailto", .opaque = "someone@example.com"}},
      {"host:443", {.scheme = "host", .opaque = "443"}},
      {"urn:x?q", {.scheme = "urn", .opaque = "x", .query = "q"}},
      // Paths: decoded, with the written form kept when it differs.
      {"http://h/a%2Fb", {.scheme = "http", .host = "h", .path = "/a/b", .rawPath = "/a%2Fb"}},
      {"http://h/a%20b", {.scheme = "http", .host = "h", .path = "/a b"}},
      {"http://h/caf\xc3\xa9",
       {.scheme = "http", .host = "h", .path = "/caf\xc3\xa9", .rawPath = "/caf\xc3\xa9"}},
      {"http://h/p?", {.scheme = "http", .host = "h", .path = "/p", .forceQuery = true}},
      {"http://h/p??", {.scheme = "http", .host = "h", .path = "/p", .query = "?"}},
      {"http://h/p?a=%zz", {.scheme = "http", .host = "h", .path = "/p", .query = "a=%zz"}},
      // References without a scheme.
      {"/just/a/path", {.path = "/just/a/path"}},
      {"//h/p", {.host = "h", .path = "/p"}},
      {"rel/path", {.path = "rel/path"}},
      {"", {}},
      {"*", {.path = "*"}},
      {"http://h/#a%20b", {.scheme = "http", .host = "h", .path = "/", .fragment = "a b"}},
  };
  for (const Case& c : cases) {
    auto u = parseUrl(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().text;
    EXPECT_EQ(partsOf(*u), c.want) << c.in;
  }
}

TEST(HttpUrl, ParseRejects) {
  const std::string cases[] = {
      "http://h/\x01",
      "http://h/a b\x7f",
      "http://h/#\n",
      "http://h/%",
      "http://h/%4",
      "http://h/%zz",
      "http://h#%g0",
      "http://h:8o/",
      "http://h:-1/",
      "http://[::1/",
      "http://[::1]x/",
      "http://h%41/",  // escaped ASCII in a host
      "http://h%00/",
      "http://h%0d/",
      "http://a b/",
      "http://a{b/",
      "http://[fe80::1%25%0a]/",  // zone escapes only what it could write raw
      "http://us er@h/",
      "http://\xc3\xbc@h/",
      ":no-scheme",
      "1ab:c/d",  // no scheme, and the first segment has a colon
  };
  for (const std::string& in : cases) {
    auto u = parseUrl(in);
    EXPECT_FALSE(u.ok()) << in << " parsed to host=" << u->host << " path=" << u->path;
  }
  // A useful message for the start-up error path.
  auto u = parseUrl("http://h:x/");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text, R"(parse "http://h:x/": invalid port ":x" after host)");
}

TEST(HttpUrl, RequestTargets) {
  struct Case {
    std::string in;
    bool ok;
    Parts want;
  };
  const Case cases[] = {
      {"/p?q", true, {.path = "/p", .query = "q"}},
      {"*", true, {.path = "*"}},
      {"http://h/p#not-a-fragment",
       true,
       {.scheme = "http", .host = "h", .path = "/p#not-a-fragment", .rawPath = "/p#not-a-fragment"}},
      {"//h/p", true, {.path = "//h/p"}},  // no authority without a scheme
      {"host:443", true, {.scheme = "host", .opaque = "443"}},
      {"", false, {}},
      {"h:443/x", true, {.scheme = "h", .opaque = "443/x"}},
      {"127.0.0.1:443", false, {}},  // digits cannot start a scheme
      {"rel/path", false, {}},
      {"http://h:port/", false, {}},
  };
  for (const Case& c : cases) {
    auto u = parseRequestTarget(c.in);
    ASSERT_EQ(u.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(partsOf(*u), c.want) << c.in;
    }
  }
}

TEST(HttpUrl, HostnameDropsPortAndBrackets) {
  struct Case {
    std::string host, name;
  };
  const Case cases[] = {
      {"example.com:8080", "example.com"},
      {"[::1]:443", "::1"},
      {"[fe80::1%en0]", "fe80::1%en0"},
  };
  for (const Case& c : cases) {
    Url u;
    u.host = c.host;
    EXPECT_EQ(u.hostname(), c.name) << c.host;
  }
}

TEST(HttpUrl, EscapedPath) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"http://h", ""},
      {"http://h/a/b;c=d,e:f@g!$&'()*+", "/a/b;c=d,e:f@g!$&'()*+"},
      {"http://h/a%2Fb", "/a%2Fb"},  // a meaningful escape survives
      {"http://h/%41", "/%41"},      // a redundant one too
      {"http://h/a%2fb", "/a%2fb"},  // as written, case included
      {"http://h/a b", "/a%20b"},
      {"http://h/caf\xc3\xa9", "/caf%C3%A9"},
      {"http://h/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"http://h/a b/%41", "/a%20b/%41"},  // escapes as sent, raw bytes encoded
      {"http://h/a%2Fb/\xc3\xbc", "/a%2Fb/%C3%BC"},
      {"http://h/[x]", "/[x]"},
      {"*", "*"},
  };
  for (const Case& c : cases) {
    auto u = parseRequestTarget(c.in);
    ASSERT_TRUE(u.ok()) << c.in;
    EXPECT_EQ(u->escapedPath(), c.want) << c.in;
  }
}

TEST(HttpUrl, ToString) {
  struct Case {
    std::string in, plain, masked;
  };
  const Case cases[] = {
      {"http://gw.example:3128", "http://gw.example:3128", "http://gw.example:3128"},
      {"HTTPS://user:secret@gw.example/base?x=1#top", "https://user:secret@gw.example/base?x=1#top",
       "https://user:xxxxx@gw.example/base?x=1#top"},
      {"http://user@gw", "http://user@gw", "http://user@gw"},
      {"http://user:@gw", "http://user:@gw", "http://user:xxxxx@gw"},
      {"http://us%2Fer:p%40ss@gw/", "http://us%2Fer:p%40ss@gw/", "http://us%2Fer:xxxxx@gw/"},
      {"http://[fe80::1%25en0]:80/", "http://[fe80::1%25en0]:80/", "http://[fe80::1%25en0]:80/"},
      // A raw non-ASCII byte in a zone is printed escaped, and that escape reads back.
      {"http://[fe80::1%25e\xa2]/", "http://[fe80::1%25e%A2]/", "http://[fe80::1%25e%A2]/"},
      {"http://[fe80::1%25e%A2]/", "http://[fe80::1%25e%A2]/", "http://[fe80::1%25e%A2]/"},
      {"http://b%C3%BCcher.example/a%2Fb?", "http://b%C3%BCcher.example/a%2Fb?",
       "http://b%C3%BCcher.example/a%2Fb?"},
      {"mailto:x@y", "mailto:x@y", "mailto:x@y"},
      {"http://h/#%41b", "http://h/#%41b", "http://h/#%41b"},
  };
  for (const Case& c : cases) {
    auto u = parseUrl(c.in);
    ASSERT_TRUE(u.ok()) << c.in;
    EXPECT_EQ(u->toString(), c.plain) << c.in;
    EXPECT_EQ(u->toString(true), c.masked) << c.in;
    // What is printed parses again and prints the same.
    auto again = parseUrl(c.plain);
    ASSERT_TRUE(again.ok()) << c.plain;
    EXPECT_EQ(again->toString(), c.plain);
  }
}

}  // namespace
}  // namespace korvel::http
