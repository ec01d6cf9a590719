// Byte classes and the one header-line grammar shared by the head parsers
// and the chunked trailer section. Internal to the HTTP code.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "http/header.hpp"

namespace korvel::http::syntax {

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool isAlnum(unsigned char c) { return isDigit(c) || isAlpha(c); }
inline bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline unsigned hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// c is one of the bytes of set.
inline bool oneOf(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}
inline bool isCtl(unsigned char c) { return c < 0x20 || c == 0x7f; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// RFC 9110 tchar.
bool isTokenByte(unsigned char c);
// A byte that may stand in a Host field value: enough to rule out header
// and request smuggling, without judging whether the host is a real one.
bool isHostValueByte(unsigned char c);
bool validHostValue(std::string_view host);

bool containsCtl(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
// Without SP and HTAB at both ends.
std::string_view trimBlank(std::string_view s);
// True when one of the comma-separated elements of any value equals token
// (case-insensitive, elements trimmed).
bool valuesHaveToken(const std::vector<std::string_view>& values, std::string_view token);

enum class LineStatus { partial, complete, tooLarge, badEnding };

// Moves the bytes of in from pos up to and including the next LF into line,
// through append(line, bytes), counting them in total against cap. A
// complete line is left without its LF or CRLF. A CR anywhere but right
// before the LF is a bad ending; one that ended the previous feed is judged
// once its successor is here. Needs pos < in.size(). Shared by the heads
// and the chunked trailer section, whose lines follow the same rules.
template <class Line, class Append>
LineStatus takeLine(std::string_view in, std::size_t& pos, Line& line, std::size_t& total, std::size_t cap,
                    Append append) {
  std::size_t lf = in.find('\n', pos);
  std::size_t end = lf == std::string_view::npos ? in.size() : lf + 1;
  std::size_t take = end - pos;
  // Checked before anything is kept, so an endless line fails at the cap.
  if (take > cap - total) return LineStatus::tooLarge;
  if (!line.empty() && line.back() == '\r' && in[pos] != '\n') return LineStatus::badEnding;
  for (std::size_t i = in.find('\r', pos); i < end; i = in.find('\r', i + 1)) {
    if (i + 1 < end && in[i + 1] != '\n') return LineStatus::badEnding;
  }
  append(line, in.substr(pos, take));
  total += take;
  pos = end;
  if (lf == std::string_view::npos) return LineStatus::partial;
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return LineStatus::complete;
}

enum class FieldLineError { ok, badName, badValue, obsFold };

// One "name: value" line without its line ending, checked against the
// grammar only: on success name and value view the line, the value without
// surrounding SP/HTAB.
FieldLineError checkFieldLine(std::string_view line, std::string_view& name, std::string_view& value);
// The same check; on success the field is added to out, its name in
// canonical form.
FieldLineError addFieldLine(std::string_view line, Header& out);

}  // namespace korvel::http::syntax
