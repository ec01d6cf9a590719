// Quoting of raw values for error messages, so that a value with control
// characters, invalid UTF-8 or invisible characters still shows exactly what
// was given, while ordinary text in any script stays readable.
#include "util/quote.hpp"

#include <cstdint>
#include <tuple>
#include <utility>

#include "util/utf8.hpp"

namespace korvel {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

struct Range {
  int32_t lo, hi;
};

// Valid code points that are not printable: separators other than the ASCII
// space, format characters and private use. Controls and noncharacters are
// tested separately. We carry no full Unicode table, so unassigned code
// points count as printable; they are rare in configuration values, and
// showing them raw loses nothing that the escaped form would make clearer.
constexpr Range notPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},     {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},     {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},     {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},   {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
};

bool isPrint(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;  // C0, DEL, C1
  if (r < 0x7F) return true;
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  for (const auto& range : notPrintable) {
    if (r < range.lo) return true;  // the table is sorted
    if (r <= range.hi) return false;
  }
  return true;
}

void appendRune(std::string& out, int32_t r) {
  const auto u = static_cast<uint32_t>(r);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(hexDigits[(v >> shift) & 0xF]);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int32_t r = c;
    std::size_t width = 1;
    if (c >= 0x80) {
      std::tie(r, width) = utf8::decodeRune(s.substr(i));
      if (r < 0) {
        out.append("\\x");
        appendHex(out, c, 2);
        ++i;
        continue;
      }
    }
    i += width;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrint(r)) {
      appendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out.append("\\x");
          appendHex(out, static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          out.append("\\u");
          appendHex(out, static_cast<uint32_t>(r), 4);
        } else {
          out.append("\\U");
          appendHex(out, static_cast<uint32_t>(r), 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace korvel
