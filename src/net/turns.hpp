// Fair turns on an event loop. A transfer that keeps finding data would
// otherwise never give its loop back, and every other connection on that
// loop (a page's short requests next to a download) would wait behind it.
// So a transfer moves at most kTurnBytes between two waits, then lets every
// other ready operation on its loop run before it goes on (the loop is then
// noted as busy moving bytes, so that new connections go elsewhere when
// they can). Every direction, plain or TLS, counts its turns here.
#pragma once

#include <cstdint>

#include "net/event_loops.hpp"

namespace korvel::net {

// About two milliseconds of splicing at loopback speed: well inside what a
// short request next to a download may wait (p99 about 5 ms measured, with
// one download on the loop), and more than a whole 1 MiB reply, so that
// replies of that size never give a turn. With 512 KiB they gave one or two
// each, which cost about 5 % of 1 MiB GETs (4 at a time) and marked their
// loop busy, moving new connections to another thread for nothing.
inline constexpr std::uint64_t kTurnBytes = 2 * 1024 * 1024;

// Counts what a transfer moved since it last waited or gave its turn.
class Turn {
 public:
  // True once moved (the transfer's running total) is a whole turn past
  // the start; the caller then gives its turn and calls restart.
  bool spent(std::uint64_t moved) const { return moved - start_ >= kTurnBytes; }
  void restart(std::uint64_t moved) { start_ = moved; }

 private:
  std::uint64_t start_ = 0;
};

}  // namespace korvel::net
