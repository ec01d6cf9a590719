#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.hpp"

namespace korvel::log {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// The lines of what a logger wrote, without their line feeds.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(AppendJsonString, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\x01\x08\x0b\x0c\x1b\x1f", R"("\u0001\u0008\u000b\u000c\u001b\u001f")"},
      {"nul\0byte"s, R"("nul\u0000byte")"},
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      // U+2027 and U+202A are neighbours of the separators and stay raw.
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      // A real U+FFFD is valid UTF-8 and passes through.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      // Truncated sequences: each byte present is one replacement.
      {"\xe6\x97", R"("\ufffd\ufffd")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xe6\x97x", R"("\ufffd\ufffdx")"},
      // Overlong encodings of '/' and NUL.
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xc1\xbf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      // UTF-16 surrogate U+D800 and U+110000, beyond the last code point.
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      // The largest valid rune and the last one before the surrogates.
      {"\xf4\x8f\xbf\xbf\xed\x9f\xbf", "\"\xf4\x8f\xbf\xbf\xed\x9f\xbf\""},
      // A lead byte followed by a new lead byte: the second sequence survives.
      {"\xc3\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonString(c.in), c.want) << "input: " << testing::PrintToString(c.in);
  }
}

TEST(AppendJsonString, Appends) {
  std::string out = "x=";
  appendJsonString(out, "y");
  EXPECT_EQ(out, R"(x="y")");
}

// Sets TZ for the scope of one test and puts the previous value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// 2024-03-05T06:07:08Z plus the given nanoseconds.
system_clock::time_point at(long nanos) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(1709618828) + nanoseconds(nanos)));
}

TEST(FormatTime, UtcWithTrimmedFraction) {
  ZoneGuard zone("UTC");
  struct Case {
    long nanos;
    std::string want;
  };
  const Case cases[] = {
      {0, "2024-03-05T06:07:08Z"},
      {1, "2024-03-05T06:07:08.000000001Z"},
      {120000000, "2024-03-05T06:07:08.12Z"},
      {500000000, "2024-03-05T06:07:08.5Z"},
      {123456789, "2024-03-05T06:07:08.123456789Z"},
      {100, "2024-03-05T06:07:08.0000001Z"},
      {999999999, "2024-03-05T06:07:08.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTime(at(c.nanos)), c.want) << c.nanos;
  }
}

// The offset of the zone at our fixed instant, or nothing when the zone's
// data is not installed (glibc then silently falls back to UTC).
std::optional<long> offsetAt(system_clock::time_point t) {
  const time_t tt = system_clock::to_time_t(t);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return std::nullopt;
  return tm.tm_gmtoff;
}

TEST(FormatTime, LocalZoneOffsets) {
  struct Case {
    const char* zone;
    long offset;
    std::string want;
  };
  const Case cases[] = {
      {"Asia/Kolkata", 19800, "2024-03-05T11:37:08.25+05:30"},
      {"America/St_Johns", -12600, "2024-03-05T02:37:08.25-03:30"},
      {"America/New_York", -18000, "2024-03-05T01:07:08.25-05:00"},
      // A zone that sits at offset zero is written with the letter Z too.
      {"Africa/Abidjan", 0, "2024-03-05T06:07:08.25Z"},
  };
  std::string missing;
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    if (offsetAt(at(0)) != c.offset) {
      missing += std::string(" ") + c.zone;
      continue;
    }
    EXPECT_EQ(formatTime(at(250000000)), c.want) << c.zone;
  }
  if (!missing.empty()) GTEST_SKIP() << "no usable time zone data for:" << missing;
}

TEST(FormatTime, PosixZoneStringNeedsNoData) {
  // A POSIX TZ rule works without any installed zone files.
  ZoneGuard zone("XYZ-05:45");
  EXPECT_EQ(formatTime(at(0)), "2024-03-05T11:52:08+05:45");
}

TEST(FormatRecord, ExactLines) {
  ZoneGuard zone("UTC");
  EXPECT_EQ(formatRecord(at(123000000), Level::info, "korvel-egress-relay listening",
                         {{"addr", "127.0.0.1:3128"},
                          {"gateway", "https://u:xxxxx@gw.example:8443"},
                          {"version", "v0.1.0 (0123456789ab)"}}),
            R"x({"time":"2024-03-05T06:07:08.123Z","level":"INFO","msg":"korvel-egress-relay listening",)x"
            R"x("addr":"127.0.0.1:3128","gateway":"https://u:xxxxx@gw.example:8443",)x"
            R"x("version":"v0.1.0 (0123456789ab)"})x"
            "\n");
  EXPECT_EQ(formatRecord(at(0), Level::warn, "gateway unreachable", {{"err", "dial tcp: \"refused\"\n"}}),
            R"({"time":"2024-03-05T06:07:08Z","level":"WARN","msg":"gateway unreachable",)"
            R"("err":"dial tcp: \"refused\"\n"})"
            "\n");
  EXPECT_EQ(formatRecord(at(0), Level::error, "config", {}),
            R"({"time":"2024-03-05T06:07:08Z","level":"ERROR","msg":"config"})"
            "\n");
}

TEST(FormatRecord, KeysAreEscapedAndOrderKept) {
  ZoneGuard zone("UTC");
  EXPECT_EQ(formatRecord(at(0), Level::info, "m", {{"z", "1"}, {"a\"b", "2"}, {"z", "3"}}),
            R"({"time":"2024-03-05T06:07:08Z","level":"INFO","msg":"m","z":"1","a\"b":"2","z":"3"})"
            "\n");
}

TEST(LoggerWrite, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);

  // Drain the pipe concurrently so that writers never block on a full pipe.
  std::string received;
  std::thread reader([&] {
    char buf[8192];
    while (true) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });

  constexpr int threads = 4;
  constexpr int perThread = 200;
  {
    // A queue that holds every line: this is about whole lines, not drops.
    Logger logger(fds[1], 64 << 20);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&logger, t] {
        // Payloads well above the pipe's atomic write size, so only the
        // logger's one writer keeps the lines whole.
        const std::string payload(5000 + 1000 * t, static_cast<char>('a' + t));
        const std::string id = std::to_string(t);
        for (int i = 0; i < perThread; ++i) {
          logger.info("tick", {{"thread", id}, {"i", std::to_string(i)}, {"payload", payload}});
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::map<int, int> nextIndex;  // per thread: the next "i" expected
  std::size_t lines = 0;
  ASSERT_TRUE(received.empty() || received.back() == '\n') << "last line not terminated";
  for (const std::string& line : splitLines(received)) {
    ++lines;

    const auto threadAt = line.find(R"(,"thread":")");
    ASSERT_NE(threadAt, std::string::npos) << line.substr(0, 200);
    const int t = line[threadAt + 11] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    const std::string want = R"(,"level":"INFO","msg":"tick","thread":")" + std::to_string(t) + R"(","i":")" +
                             std::to_string(nextIndex[t]++) + R"(","payload":")" +
                             std::string(5000 + 1000 * t, static_cast<char>('a' + t)) + "\"}";
    ASSERT_TRUE(line.starts_with(R"({"time":")")) << line.substr(0, 200);
    const auto levelAt = line.find(R"(","level")");
    ASSERT_NE(levelAt, std::string::npos);
    ASSERT_EQ(line.substr(levelAt + 1), want) << "line " << lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(threads * perThread));
  for (int t = 0; t < threads; ++t) EXPECT_EQ(nextIndex[t], perThread) << "thread " << t;
}

TEST(LoggerWrite, WriteErrorsDropTheLineAndGoOn) {
  // The relay ignores SIGPIPE, so a log reader that went away shows up as
  // EPIPE from write. There is nowhere to report that: the line is dropped
  // and the writer goes on. A writer that retried instead would never be
  // through with the queue, and flush would wait for all of its time.
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  struct Case {
    const char* name;
    int fd;
  };
  const Case cases[] = {{"a pipe without a reader", fds[1]}, {"a bad descriptor", -1}};
  for (const Case& c : cases) {
    const auto started = steady_clock::now();
    {
      Logger logger(c.fd);
      for (int i = 0; i < 3; ++i) logger.error("serve", {{"err", "x"}});
      logger.flush(seconds(10));
    }  // its writer is done with the descriptor
    EXPECT_LT(steady_clock::now() - started, seconds(2)) << c.name;
  }
  close(fds[1]);
  sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
}  // namespace korvel::log

namespace korvel::log {
namespace {

// A reader that stalls: the pipe fills, the queue fills, and the lines after
// that are dropped. Once the reader drains the pipe, every line that was
// kept arrives whole and in order, and the count of the dropped ones follows.
TEST(LoggerQueue, DropsWhileTheReaderStallsAndCountsThem) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int total = 2000;
  const std::string payload(1000, 'p');
  std::string received;
  {
    Logger logger(fds[1], 8 * 1024);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < total; ++i) logger.info("tick", {{"i", std::to_string(i)}, {"payload", payload}});
    // Nobody reads, yet writing never waited for the pipe.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    std::thread reader([&] {
      char buf[8192];
      for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
      }
    });
    logger.flush(std::chrono::seconds(5));
    close(fds[1]);  // the logger's writer is done with it after the flush
    reader.join();
  }
  close(fds[0]);

  // Each gap in the numbers is filled exactly by the counts written in it.
  int next = 0;
  long counted = 0, dropped = 0;
  ASSERT_TRUE(received.empty() || received.back() == '\n') << "last line not terminated";
  for (const std::string& line : splitLines(received)) {
    const std::string countField = R"("level":"WARN","msg":"log lines dropped","count":")";
    if (const auto at = line.find(countField); at != std::string::npos) {
      const long n = std::stol(line.substr(at + countField.size()));
      ASSERT_GT(n, 0);
      counted += n;
      dropped += n;
      continue;
    }
    const auto iAt = line.find(R"("i":")");
    ASSERT_NE(iAt, std::string::npos) << line.substr(0, 200);
    const int i = std::stoi(line.substr(iAt + 5));
    ASSERT_TRUE(line.ends_with(payload + "\"}")) << "torn line " << i;
    ASSERT_EQ(i - next, counted) << "the lines missing before " << i << " and the counts before it differ";
    counted = 0;
    next = i + 1;
  }
  EXPECT_EQ(total - next, counted) << "the lines missing at the end and the last count differ";
  EXPECT_GT(dropped, 0);
}

}  // namespace
}  // namespace korvel::log
