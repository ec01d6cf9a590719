// JSON line encoding for the relay's log. Escaping is byte-exact and does not
// depend on the locale: log readers compare these lines literally, so the same
// input must always give the same bytes.
#include "log/logger.hpp"

#include <time.h>

#include <cstdint>
#include <cstdio>

#include "util/utf8.hpp"

namespace korvel::log {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

std::string_view levelName(Level level) {
  switch (level) {
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied to out
  std::size_t i = 0;
  const auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // DEL and < > & are deliberately left alone: the lines are not
      // embedded in HTML, and readers expect them unescaped.
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      flush();
      out.push_back('\\');
      switch (c) {
        case '"':
        case '\\':
          out.push_back(static_cast<char>(c));
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out.append("u00");
          out.push_back(hexDigits[c >> 4]);
          out.push_back(hexDigits[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const auto [r, size] = utf8::decodeRune(s.substr(i));
    if (r < 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // Line and paragraph separators end lines in JavaScript, so a reader that
    // evaluates the line would break on them raw.
    if (r == 0x2028 || r == 0x2029) {
      flush();
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  flush();
  out.push_back('"');
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(t.time_since_epoch());
  const auto secs = floor<seconds>(since);
  const auto nanos = static_cast<long>((since - secs).count());
  const time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) {
    gmtime_r(&tt, &tm);
  }

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));

  if (nanos != 0) {
    char frac[10];
    std::snprintf(frac, sizeof frac, "%09ld", nanos);
    std::string_view digits(frac, 9);
    digits = digits.substr(0, digits.find_last_not_of('0') + 1);
    out.push_back('.');
    out.append(digits);
  }

  // Any zero offset is written "Z", whatever the zone is called; seconds of
  // an offset (historic zones only) are truncated to whole minutes.
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    long minutes = offset / 60;
    out.push_back(minutes < 0 ? '-' : '+');
    if (minutes < 0) minutes = -minutes;
    n = std::snprintf(buf, sizeof buf, "%02ld:%02ld", minutes / 60, minutes % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string formatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(96 + msg.size());
  out.append("{\"time\":\"");
  out.append(formatTime(t));
  out.append("\",\"level\":\"");
  out.append(levelName(level));
  out.append("\",\"msg\":");
  appendJsonString(out, msg);
  for (const auto& [key, value] : attrs) {
    out.push_back(',');
    appendJsonString(out, key);
    out.push_back(':');
    appendJsonString(out, value);
  }
  out.append("}\n");
  return out;
}

}  // namespace korvel::log
