/*
 * Checks how field names are spelled and validated, and how Header keeps repeated fields in order.
 * Lookups compare names exactly, so canonicalName has to be applied before a name is stored or
 * looked up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/header.hpp"

namespace korvel::http {
namespace {

TEST(HttpHeader, CanonicalName) {
  struct Case {
    std::string in, want;
  };
  // A letter is raised at the start and after a hyphen, and lowered elsewhere; an underscore or a
  // digit starts no new word, so x_y-z gives X_y-Z.
  const Case cases[] = {
      {"content-length", "Content-Length"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"host", "Host"},
      {"te", "Te"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"-x", "-X"},
      {"a--b", "A--B"},
      {"x_y-z", "X_y-Z"},
      {"1abc-2def", "1abc-2def"},
      {"user agent", "user agent"},  // not a token: left alone
      {"x:y", "x:y"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalName(c.in), c.want) << c.in;
}

TEST(HttpHeader, ValidFieldName) {
  EXPECT_TRUE(validFieldName("X-Custom_Name.1!#$%&'*+^`|~"));
  // Besides separators, bytes above ASCII and the DEL control character are refused.
  for (std::string bad : {"", "a b", "a:b", "a\tb", "a(b", "a\"b", "a/b", "caf\xc3\xa9", "a\x7f"}) {
    EXPECT_FALSE(validFieldName(bad)) << bad;
  }
}

TEST(HttpHeader, OrderedMultiValues) {
  Header h;
  h.add("Accept", "a");
  h.add("Cookie", "c1");
  h.add("Accept", "b");
  h.add("Cookie", "c2");
  EXPECT_EQ(h.count("Accept"), 2u);
  EXPECT_EQ(h.get("Accept"), "a");
  EXPECT_EQ(h.values("Cookie"), (std::vector<std::string_view>{"c1", "c2"}));
  EXPECT_TRUE(h.has("Cookie"));
  EXPECT_FALSE(h.has("cookie"));  // callers pass canonical names
  EXPECT_EQ(h.get("Missing"), "");

  // set keeps the first field's place and drops the others.
  h.set("Accept", "z");
  // Four fields were added; the second Accept is gone and both cookies stay, which leaves three.
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[0].name, "Accept");
  EXPECT_EQ(h.fields()[0].value, "z");
  EXPECT_EQ(h.count("Accept"), 1u);
  // A name not yet present is appended at the end.
  h.set("Connection", "close");
  EXPECT_EQ(h.fields().back().name, "Connection");

  h.remove("Cookie");
  EXPECT_FALSE(h.has("Cookie"));
  EXPECT_EQ(h.fields().size(), 2u);
  h.remove("Accept");
  h.remove("Connection");
  EXPECT_TRUE(h.empty());
}

}  // namespace
}  // namespace korvel::http
