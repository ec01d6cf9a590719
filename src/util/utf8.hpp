// Decoding UTF-8 one character at a time, the strict way: anything that is
// not a well-formed, shortest-form encoding of a scalar value counts as one
// invalid byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace korvel::utf8 {

// Decodes the rune at the start of s (s not empty, s[0] >= 0x80). Returns the
// rune and the number of bytes it takes, or -1 and 1 for an invalid, overlong,
// truncated, surrogate or out-of-range sequence, which therefore costs exactly
// one byte.
inline std::pair<int32_t, std::size_t> decodeRune(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  std::size_t n;
  int32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {-1, 1};
  }
  if (s.size() < n) return {-1, 1};
  if (b(1) < lo || b(1) > hi) return {-1, 1};
  r = (r << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {-1, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, n};
}

}  // namespace korvel::utf8
