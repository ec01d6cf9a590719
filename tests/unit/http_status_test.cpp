#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "http/status.hpp"

namespace korvel::http {
namespace {

// The codes that carry a phrase: the registered ones, without the unassigned
// 306 and 509.
bool registered(int code) {
  constexpr std::pair<int, int> ranges[] = {
      {100, 103}, {200, 208}, {226, 226}, {300, 305}, {307, 308}, {400, 418},
      {421, 426}, {428, 429}, {431, 431}, {451, 451}, {500, 508}, {510, 511},
  };
  for (auto [first, last] : ranges) {
    if (code >= first && code <= last) return true;
  }
  return false;
}

TEST(HttpStatus, ExactlyTheRegisteredCodesHaveAPhrase) {
  for (int code = -1; code <= 1000; ++code) {
    EXPECT_EQ(!reasonPhrase(code).empty(), registered(code)) << code;
  }
}

TEST(HttpStatus, PhrasesThatCarryARule) {
  struct Case {
    int code;
    std::string want;
  };
  const Case cases[] = {
      // The older wording that clients have long seen, not the registry's.
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {422, "Unprocessable Entity"},
      {510, "Not Extended"},
      // The relay's own responses, and the refusals gateways commonly pass on.
      {400, "Bad Request"},
      {405, "Method Not Allowed"},
      {502, "Bad Gateway"},
      {403, "Forbidden"},
      {407, "Proxy Authentication Required"},
      // The edges of the ranges.
      {103, "Early Hints"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {308, "Permanent Redirect"},
      {451, "Unavailable For Legal Reasons"},
      {511, "Network Authentication Required"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reasonPhrase(c.code), c.want) << c.code;
  }
}

}  // namespace
}  // namespace korvel::http
