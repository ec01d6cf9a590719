// The relay's structured logger: one compact JSON object per line on
// standard error, "time", "level", "msg", then string attributes in the order
// given. A single lock keeps lines from interleaving across threads, and each
// line goes out in one write so nothing buffers it.
#pragma once

#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::log {

enum class Level { info, warn, error };

using Attr = std::pair<std::string_view, std::string_view>;

// Appends s as a JSON string (with quotes): \" \\ \n \r \t escaped, other
// bytes below 0x20 as \u00xx, invalid UTF-8 as \ufffd per bad byte, U+2028
// and U+2029 escaped, and < > & left alone.
void appendJsonString(std::string& out, std::string_view s);

// Local time as RFC 3339 with up to nine fractional digits, trailing zeros
// dropped, and the zone offset or "Z".
std::string formatTime(std::chrono::system_clock::time_point t);

// One whole record, ending with a line feed.
std::string formatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs);

class Logger {
 public:
  explicit Logger(int fd = 2) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);
  void info(std::string_view msg, std::initializer_list<Attr> attrs) { write(Level::info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs) { write(Level::warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs) { write(Level::error, msg, attrs); }

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace korvel::log
