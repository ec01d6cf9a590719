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

// About half a millisecond of splicing at loopback speed: small next to a
// short request's round trip, large next to the cost of one turn (a post).
inline constexpr std::uint64_t kTurnBytes = 512 * 1024;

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
