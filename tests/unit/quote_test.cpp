#include "util/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

using namespace std::string_literals;

TEST(Quote, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // Unset variable and the usual shapes of a mistyped gateway URL.
      {"", R"("")"},
      {"gw.example:8443", R"("gw.example:8443")"},
      {"ftp://gw.example", R"("ftp://gw.example")"},
      {"http://gw.example/\tpath ", R"("http://gw.example/\tpath ")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"'single' <>&", R"("'single' <>&")"},
      // Control characters: named escapes where they exist, else \xNN.
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\0\x01\x1b\x1f\x7f"s, R"("\x00\x01\x1b\x1f\x7f")"},
      // Each byte of invalid UTF-8 on its own.
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\x80\xbf", R"("\x80\xbf")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // U+110000
      {"\xe6\x97", R"("\xe6\x97")"},                  // truncated
      {"\xe6\x97\xe6\x97\xa5", "\"\\xe6\\x97\xe6\x97\xa5\""},
      // Printable non-ASCII as it is, including a literal U+FFFD.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xc2\xa1\xc2\xac\xc2\xae", "\"\xc2\xa1\xc2\xac\xc2\xae\""},  // next to U+00A0 and U+00AD
      {"\xe2\x80\x90\xe3\x80\x81", "\"\xe2\x80\x90\xe3\x80\x81\""},  // U+2010, U+3001
      {"\xef\xbf\xbc", "\"\xef\xbf\xbc\""},                          // U+FFFC
      {"\xcc\x81", "\"\xcc\x81\""},                                  // combining mark U+0301
      // C1 controls, separators other than the space, format characters.
      {"\xc2\x80\xc2\x85\xc2\x9f", R"("\u0080\u0085\u009f")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe1\x9a\x80", R"("\u1680")"},
      {"\xe2\x80\x80\xe2\x80\x8a", R"("\u2000\u200a")"},
      {"\xe2\x80\x8b\xe2\x80\x8f", R"("\u200b\u200f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xae\xe2\x80\xaf", R"("\u202e\u202f")"},
      {"\xe2\x81\x9f\xe2\x81\xa0\xe2\x81\xa6", R"("\u205f\u2060\u2066")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xd8\x80\xd8\x9c\xdb\x9d", R"("\u0600\u061c\u06dd")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xb9", R"("\ufff9")"},
      {"\xf0\x9d\x85\xb3", R"("\U0001d173")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      // Private use and noncharacters.
      {"\xee\x80\x80\xef\xa3\xbf", R"("\ue000\uf8ff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf4\x80\x80\x80", R"("\U00100000")"},
      {"\xef\xb7\x90\xef\xbf\xbe\xef\xbf\xbf", R"("\ufdd0\ufffe\uffff")"},
      {"\xf0\x9f\xbf\xbe\xf4\x8f\xbf\xbf", R"("\U0001fffe\U0010ffff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << "input: " << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace korvel
