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

TEST(HttpHeader, LongNamesAndValuesKeepTheirBytes) {
  // Lengths of one, two and three bytes in the packed form, and the bytes
  // that end up next to them.
  Header h;
  const std::string values[] = {"",
                                "x",
                                std::string(127, 'a'),
                                std::string(128, 'b'),
                                std::string(16383, 'c'),
                                std::string(16384, 'd'),
                                std::string(70000, 'e'),
                                std::string("\0\x80\xff", 3)};
  for (std::size_t i = 0; i < std::size(values); ++i) h.add(std::string(i * 40, 'N') + "X", values[i]);
  ASSERT_EQ(h.size(), std::size(values));
  std::size_t i = 0;
  for (const Field& f : h) {
    EXPECT_EQ(f.name, std::string(i * 40, 'N') + "X") << i;
    EXPECT_EQ(f.value, values[i]) << i;
    ++i;
  }
  EXPECT_EQ(i, std::size(values));
  // A copy holds the same fields in storage of its own.
  Header copy = h;
  h.remove("X");
  EXPECT_EQ(copy.get("X"), "");
  EXPECT_EQ(copy.values(std::string(240, 'N') + "X"), (std::vector<std::string_view>{values[6]}));
  EXPECT_EQ(h.fields().size(), std::size(values) - 1);
}

TEST(HttpHeader, ValuesMayComeFromTheHeaderItself) {
  Header h;
  h.add("A", std::string(40, 'a'));
  // Each add outgrows the storage at some point; the value read from it
  // must arrive whole all the same.
  for (int i = 0; i < 12; ++i) h.add("A", h.fields().back().value);
  EXPECT_EQ(h.count("A"), 13u);
  for (std::string_view v : h.values("A")) EXPECT_EQ(v, std::string(40, 'a'));
  h.set("A", h.get("A"));
  EXPECT_EQ(h.values("A"), (std::vector<std::string_view>{std::string(40, 'a')}));
}

TEST(HttpHeader, RemovesSeveralNamesAtOnceAndReceivedNamesAreCanonical) {
  Header h;
  h.addReceived("x-a", "1");
  h.addReceived("CONNECTION", "close");
  h.addReceived("x-b", "2");
  h.addReceived("keep-alive", "5");
  h.addReceived("X-a", "3");
  const std::string_view names[] = {"Connection", "Keep-Alive", "Absent"};
  h.remove(names);
  std::string got;
  for (const Field& f : h) got.append(f.name).append("=").append(f.value).append(";");
  EXPECT_EQ(got, "X-A=1;X-B=2;X-A=3;");
  EXPECT_EQ(h.size(), 3u);
}

TEST(HttpHeader, ASecretIsOverwrittenWhereItLay) {
  Header h;
  h.add("Before", "b");
  h.add("Proxy-Authorization", "Bearer s3cret-token");
  h.add("After", "a");
  // Where the token lies in the header's storage, seen through the field.
  const char* at = h.get("Proxy-Authorization").data();
  h.removeSecret("Proxy-Authorization");
  EXPECT_FALSE(h.has("Proxy-Authorization"));
  EXPECT_EQ(h.get("Before"), "b");
  EXPECT_EQ(h.get("After"), "a");
  // The storage only shrank, so the token's bytes are still its own: they
  // must have been overwritten.
  EXPECT_EQ(std::string_view(at, std::string_view("Bearer s3cret-token").size()).find("s3cret"),
            std::string_view::npos);
}

}  // namespace
}  // namespace korvel::http
