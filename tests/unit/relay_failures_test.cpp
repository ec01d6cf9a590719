#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "relay/failures.hpp"

namespace korvel {
namespace {

TEST(Failures, RowsFollowTheEnumeration) {
  // ruleFor indexes the table, so a row out of place would give another
  // failure's answer.
  for (std::size_t i = 0; i < failureTable.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(failureTable[i].failure), i);
  }
  EXPECT_EQ(&ruleFor(Failure::notifyFailed), &failureTable.back());
}

TEST(Failures, EachRowIsAnAnswerAnExitOrAWarning) {
  for (const FailureRule& r : failureTable) {
    const bool process = r.status == 0;
    SCOPED_TRACE(std::string(r.message.empty() ? r.body : r.message));
    if (process) {
      // Nobody is there to answer: the line is all there is, and the
      // process ends, unless the line is only a warning.
      EXPECT_TRUE(r.body.empty());
      EXPECT_TRUE(r.level.has_value());
      EXPECT_EQ(r.exitStatus == 0, r.level == log::Level::warn);
    } else {
      EXPECT_TRUE(r.status == 400 || r.status == 405 || r.status == 502);
      EXPECT_TRUE(r.body.ends_with("\n"));
      EXPECT_EQ(r.exitStatus, 0);
    }
    EXPECT_EQ(r.level.has_value(), !r.message.empty());
  }
}

// What a logger writes for each failure, read back through a pipe.
std::string loggedFor(Failure f) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  {
    log::Logger logger(fds[1]);
    logFailure(logger, f, "why");
    logger.flush(std::chrono::seconds(5));
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  return out;
}

TEST(Failures, LoggedAtTheRowsLevelOrNotAtAll) {
  struct Case {
    Failure f;
    std::string want;  // the line after its time member; empty: no line
  };
  const Case cases[] = {
      {Failure::tokenUnavailable, R"("level":"ERROR","msg":"session token unavailable","err":"why"})"},
      {Failure::gatewayUnreachable, R"("level":"WARN","msg":"gateway unreachable","err":"why"})"},
      {Failure::listen, R"("level":"ERROR","msg":"listen","err":"why"})"},
      {Failure::outOfMemory, R"("level":"ERROR","msg":"out of memory","err":"why"})"},
      {Failure::notifyFailed, R"("level":"WARN","msg":"readiness notification failed","err":"why"})"},
      {Failure::originForm, ""},
      {Failure::badResponse, ""},
  };
  for (const Case& c : cases) {
    std::string line = loggedFor(c.f);
    if (c.want.empty()) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_TRUE(line.ends_with(c.want + "\n")) << line;
    }
  }
}

}  // namespace
}  // namespace korvel
