// One direction of a connection pair, from its first byte to its half-close:
// copy until the source ends (or a limit is reached), then, for a tunnel,
// half-close the destination so the end of data passes across without
// cutting the other way. Tunnels run two of them; forward mode's body and
// reply copies run on the same one. The loop is here; the steps that move
// bytes (splice between TCP sockets, a buffer for TLS) are in copy_steps.
#pragma once

#include <cstdint>
#include <limits>
#include <system_error>

#include "net/buffered_reader.hpp"
#include "net/stream.hpp"

namespace korvel::net {

inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

// How long a TLS destination's close_notify may wait for room in its socket.
// The wait does not close anything: past it, the alert is given up and the
// other direction goes on.
inline constexpr auto kCloseNotifyTime = std::chrono::seconds(5);

struct CopyResult {
  std::error_code readError;  // eof when the source ended normally
  std::error_code writeError;
  std::uint64_t bytes = 0;
};

// Told once, when a direction has finished (and half-closed its destination
// if asked to), with what it moved and how it ended.
class OneWayDone {
 public:
  virtual void oneWayDone(const CopyResult& result) = 0;

 protected:
  ~OneWayDone() = default;
};

// Starts the direction on the calling loop and returns at once. src, dst and
// done must outlive it. It copies first what src has read ahead, then its
// stream, until the source ends, an error occurs or limit bytes have been
// copied (reaching it is success, and readError stays empty); bytes read
// ahead past the limit are dropped. It runs as a lean task, so that an idle
// tunnel keeps little more than its two pending waits. A TLS session is
// only ever used on this loop, by this direction and the other one.
void startOneWay(BufferedReader& src, Stream& dst, OneWayDone& done, std::uint64_t limit = kUnlimited,
                 bool halfClose = true);

// The same direction, awaited by a coroutine that needs its result, without
// the half-close.
awaitable<CopyResult> copy(BufferedReader& src, Stream& dst, std::uint64_t limit = kUnlimited);

}  // namespace korvel::net
