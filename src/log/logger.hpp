// The relay's structured logger: one compact JSON object per line on
// standard error, "time", "level", "msg", then string attributes in the order
// given. Lines are formatted on the caller's thread and written by one
// writer thread of the logger's own, so a stalled standard error (a full
// pipe, a slow journal) never holds up an event loop, and no two lines can
// interleave. The queue between them is bounded: while it is full, lines are
// dropped and counted, and the count follows in a line of its own once the
// writer can go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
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

namespace detail {
struct LogQueue;  // shared by a Logger and its writer thread, which may outlive it
}  // namespace detail

// What the queue may hold before lines are dropped: thousands of lines, far
// more than a healthy reader ever lets pile up.
inline constexpr std::size_t kMaxQueuedBytes = 256 * 1024;

class Logger {
 public:
  explicit Logger(int fd = 2, std::size_t maxQueuedBytes = kMaxQueuedBytes);
  // Writes what is queued, waiting a few seconds at most for a stalled reader.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Never waits for the output: the line is queued, or dropped and counted.
  void write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);
  void info(std::string_view msg, std::initializer_list<Attr> attrs) { write(Level::info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs) { write(Level::warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs) { write(Level::error, msg, attrs); }

  // Waits until every line queued so far has been written, or within has
  // passed: for a caller about to end the process without unwinding.
  void flush(std::chrono::milliseconds within);

  // Lines dropped since the start because the output did not take them.
  std::uint64_t droppedLines() const;

 private:
  std::shared_ptr<detail::LogQueue> queue_;
  std::thread writer_;
};

}  // namespace korvel::log
