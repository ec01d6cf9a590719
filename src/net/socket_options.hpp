#pragma once

#include <chrono>

namespace korvel::net {

struct KeepAlive {
  std::chrono::seconds idle;
  std::chrono::seconds interval;
  int count;
};

// TCP keep-alive with the given timing, and no-delay. Failures are ignored:
// they only cost liveness detection or latency, never correctness.
void tuneTcp(int fd, const KeepAlive& keepAlive);

// Raises the soft open-files limit to the hard limit, so that the relay can
// hold as many connections as the system lets it.
void raiseFileLimit();

}  // namespace korvel::net
