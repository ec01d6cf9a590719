// The JSON line logger's escaping and record format. Error texts in the log
// carry bytes from outside (a gateway URL, a system message, a path), so any
// bytes must come out as exactly one line of valid JSON whose strings decode
// to the input, with invalid UTF-8 replaced by U+FFFD byte by byte. The
// validator below is written from the JSON grammar, independently of the
// logger, and also holds the logger to its own escaping rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "log/logger.hpp"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

// Length of the well-formed UTF-8 sequence at the start of s (Unicode's
// table of well-formed byte sequences), or 0 when there is none.
std::size_t utf8Sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c == 0xE0) {
    n = 3, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    n = 3;
  } else if (c == 0xED) {
    n = 3, hi = 0x9F;
  } else if (c == 0xF0) {
    n = 4, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    n = 4;
  } else if (c == 0xF4) {
    n = 4, hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

// What a JSON reader must get back from the logger for s.
std::string expectedText(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    std::size_t n = utf8Sequence(s);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

void appendUtf8(std::string& out, std::uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | r >> 6));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | r >> 12));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | r >> 18));
    out.push_back(static_cast<char>(0x80 | (r >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// A strict reader for the one shape the logger writes: an object whose
// members are all strings. Any deviation from RFC 8259 (raw control bytes,
// invalid UTF-8, unknown escapes, lone surrogates, white space the compact
// form does not have) fails the input.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::vector<std::pair<std::string, std::string>> object() {
    std::vector<std::pair<std::string, std::string>> members;
    expect('{');
    while (true) {
      std::string key = string();
      expect(':');
      std::string value = string();
      members.emplace_back(std::move(key), std::move(value));
      if (peek() == ',') {
        ++i_;
        continue;
      }
      expect('}');
      break;
    }
    FUZZ_CHECK(i_ == s_.size(), s_);
    return members;
  }

 private:
  char peek() {
    FUZZ_CHECK(i_ < s_.size(), s_);
    return s_[i_];
  }
  void expect(char c) {
    FUZZ_CHECK(peek() == c, s_);
    ++i_;
  }
  unsigned hex4() {
    FUZZ_CHECK(i_ + 4 <= s_.size(), s_);
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      // The logger writes its hex digits in lower case.
      FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), s_);
      v = v << 4 | static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return v;
  }
  std::string string() {
    expect('"');
    std::string out;
    while (true) {
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return out;
      }
      FUZZ_CHECK(c >= 0x20, s_);
      if (c == '\\') {
        ++i_;
        char e = peek();
        ++i_;
        switch (e) {
          case '"':
          case '\\':
            out.push_back(e);
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            unsigned v = hex4();
            // Only these are escaped this way: other control bytes, the
            // replacement for invalid UTF-8, and the two line separators.
            const bool control = v < 0x20 && v != '\n' && v != '\r' && v != '\t';
            FUZZ_CHECK(control || v == 0xFFFD || v == 0x2028 || v == 0x2029, s_);
            appendUtf8(out, v);
            break;
          }
          default:
            // "\/", "\b" and "\f" are valid JSON but not what the logger writes.
            FUZZ_CHECK(false, s_);
        }
        continue;
      }
      std::size_t n = utf8Sequence(s_.substr(i_));
      FUZZ_CHECK(n > 0, s_);
      std::string_view raw = s_.substr(i_, n);
      // Raw U+2028 and U+2029 end lines in JavaScript readers.
      FUZZ_CHECK(raw != "\xE2\x80\xA8" && raw != "\xE2\x80\xA9", s_);
      out.append(raw);
      i_ += n;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

int digits(std::string_view s, std::size_t pos, std::size_t n, std::string_view all) {
  FUZZ_CHECK(pos + n <= s.size(), all);
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    FUZZ_CHECK(s[i] >= '0' && s[i] <= '9', all);
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// RFC 3339 local time with up to nine fractional digits, trailing zeros
// dropped, "Z" or "+hh:mm"; and it must name the instant it was given.
void checkTime(std::string_view s, std::chrono::system_clock::time_point t) {
  FUZZ_CHECK(s.size() >= 20 && s[4] == '-' && s[7] == '-' && s[10] == 'T' && s[13] == ':' && s[16] == ':', s);
  const int year = digits(s, 0, 4, s), month = digits(s, 5, 2, s), day = digits(s, 8, 2, s);
  const int hour = digits(s, 11, 2, s), minute = digits(s, 14, 2, s), second = digits(s, 17, 2, s);
  FUZZ_CHECK(month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60,
             s);
  std::size_t i = 19;
  long nanos = 0;
  if (s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    FUZZ_CHECK(i > start && i - start <= 9 && s[i - 1] != '0', s);
    nanos = digits(s, start, i - start, s);
    for (std::size_t k = i - start; k < 9; ++k) nanos *= 10;
  }
  long offset = 0;
  FUZZ_CHECK(i < s.size(), s);
  if (s[i] == 'Z') {
    FUZZ_CHECK(i + 1 == s.size(), s);
  } else {
    FUZZ_CHECK((s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':', s);
    offset = (digits(s, i + 1, 2, s) * 60L + digits(s, i + 4, 2, s)) * 60L;
    FUZZ_CHECK(offset != 0, s);  // a zero offset is written "Z"
    if (s[i] == '-') offset = -offset;
  }
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(t.time_since_epoch());
  const auto secs = floor<seconds>(since);
  FUZZ_CHECK(nanos == (since - secs).count(), s);
  const std::int64_t local =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
      minute * 60 + second;
  // Offsets of historic zones can carry seconds, which the format drops.
  const std::int64_t diff = local - offset - secs.count();
  FUZZ_CHECK(diff > -60 && diff < 60, s);
}

void checkRecord(std::string_view line, std::chrono::system_clock::time_point t, std::string_view level,
                 std::string_view msg, const std::vector<std::pair<std::string, std::string>>& attrs) {
  // One line: the line feed at the end is its only one.
  FUZZ_CHECK(line.size() >= 2 && line.back() == '\n', line);
  FUZZ_CHECK(line.find('\n') == line.size() - 1 && line.find('\r') == std::string_view::npos, line);
  auto members = Reader(line.substr(0, line.size() - 1)).object();
  FUZZ_CHECK(members.size() == 3 + attrs.size(), line);
  FUZZ_CHECK(members[0].first == "time" && members[1].first == "level" && members[2].first == "msg", line);
  checkTime(members[0].second, t);
  FUZZ_CHECK(members[1].second == level, line);
  FUZZ_CHECK(members[2].second == expectedText(msg), line);
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    FUZZ_CHECK(members[3 + i].first == expectedText(attrs[i].first), line);
    FUZZ_CHECK(members[3 + i].second == expectedText(attrs[i].second), line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    // The escaper alone, on the whole input.
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string out;
    korvel::log::appendJsonString(out, in);
    std::string wrapped = "{" + std::string(R"("k":)") + out + "}";
    auto members = Reader(wrapped).object();
    FUZZ_CHECK(members.size() == 1 && members[0].second == expectedText(in), wrapped);
  }

  FuzzedDataProvider fdp(data, size);
  // Any instant the clock can hold, except the first second of its range:
  // there the whole seconds, rounded down, no longer fit in nanoseconds. The
  // relay only ever logs the current time.
  const auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(
      fdp.ConsumeIntegralInRange<std::int64_t>(INT64_MIN + 1'000'000'000, INT64_MAX)));
  const int levelIndex = fdp.ConsumeIntegralInRange(0, 2);
  const log::Level level = static_cast<log::Level>(levelIndex);
  const std::string_view levelName = levelIndex == 0 ? "INFO" : levelIndex == 1 ? "WARN" : "ERROR";
  const std::size_t count = fdp.ConsumeIntegralInRange(0, 3);
  std::string msg = fdp.ConsumeRandomLengthString(200);
  std::vector<std::pair<std::string, std::string>> attrs;
  for (std::size_t i = 0; i < count; ++i) {
    std::string key = fdp.ConsumeRandomLengthString(40);
    attrs.emplace_back(std::move(key), fdp.ConsumeRandomLengthString(400));
  }

  std::string line;
  switch (count) {
    case 0:
      line = log::formatRecord(t, level, msg, {});
      break;
    case 1:
      line = log::formatRecord(t, level, msg, {{attrs[0].first, attrs[0].second}});
      break;
    case 2:
      line = log::formatRecord(t, level, msg,
                               {{attrs[0].first, attrs[0].second}, {attrs[1].first, attrs[1].second}});
      break;
    default:
      line = log::formatRecord(t, level, msg,
                               {{attrs[0].first, attrs[0].second},
                                {attrs[1].first, attrs[1].second},
                                {attrs[2].first, attrs[2].second}});
      break;
  }
  checkRecord(line, t, levelName, msg, attrs);
  return 0;
}
