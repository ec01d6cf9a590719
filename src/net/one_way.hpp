// One direction of a connection pair, from its first byte to its half-close:
// copy until the source ends (or a limit is reached), then, for a tunnel,
// half-close the destination so the end of data passes across without
// cutting the other way. A copy that breaks off instead (a reset) resets
// both connections, so that the peer across learns of it as a reset too,
// never as an end of data that would make a cut-off transfer look whole.
// Tunnels run two of them; forward mode's body and reply copies run on the
// same one. The loop is here; the steps that move bytes (splice between TCP
// sockets, a buffer for TLS) are in copy_steps.
#pragma once

#include <cstdint>
#include <limits>
#include <system_error>

#include "net/buffered_reader.hpp"
#include "net/copy_steps.hpp"
#include "net/lean_task.hpp"
#include "net/loop.hpp"
#include "net/stream.hpp"

namespace korvel::net {

// How long a TLS destination's close_notify may wait for room in its socket.
// The wait does not close anything: past it, the alert is given up and the
// other direction goes on.
inline constexpr auto kCloseNotifyTime = std::chrono::seconds(5);

// Whether a copy broke off, which the peer across must learn as a reset: its
// source failed (a reset, say, or a broken TLS record) rather than ending,
// or its destination was reset under a write. Neither the source's end of
// data, nor a stop from outside, nor a write after the destination's own
// orderly end counts. A write counts because whichever direction of a
// connection meets its reset first takes the error, and the other then
// reads only an end of data.
bool brokeOff(const CopyResult& result);

// Told once, when a direction has finished (and passed its end across if
// asked to), with what it moved and how it ended.
class OneWayDone : public FrameSizeTold {
 public:
  virtual void oneWayDone(const CopyResult& result) = 0;

 protected:
  ~OneWayDone() = default;
};

// Starts the direction on loop, which runs both streams, and returns at
// once. src, dst and done must outlive it. It copies first what src has read ahead, then its
// stream, until the source ends, an error occurs or limit bytes have been
// copied (reaching it is success, and readError stays empty); bytes read
// ahead past the limit are dropped. It runs as a lean task, so that an idle
// tunnel keeps little more than its two pending waits. A TLS session is
// only ever used on this loop, by this direction and the other one.
//
// With passEnds (a tunnel's directions), the end passes across: the
// source's end of data half-closes the destination, and a copy that broke
// off ends in resets instead (see Stream::abort), nothing half-closed. A
// failed source aborts both streams, which ends the other direction at
// once; a destination reset under a write is left to the other direction,
// which first passes on what that connection sent before its reset.
void startOneWay(Loop& loop, BufferedReader& src, Stream& dst, OneWayDone& done,
                 std::uint64_t limit = kUnlimited, bool passEnds = true);

// The same direction, awaited by a coroutine that needs its result, without
// passing its end across: the caller decides what the end means.
awaitable<CopyResult> copy(Loop& loop, BufferedReader& src, Stream& dst, std::uint64_t limit = kUnlimited);

// What a direction keeps across its waits besides its frame's bookkeeping,
// and what it tells done of as it ends, on every way out.
struct DirectionState {
  DirectionState(Loop& loop, OneWayDone& done) : loop(loop), done(&done) {}
  DirectionState(const DirectionState&) = delete;
  DirectionState& operator=(const DirectionState&) = delete;
  ~DirectionState();
  Loop& loop;         // runs both streams: turns and the pipe come from it
  OneWayDone* done;   // told once as the direction ends, unless handed on (null then)
  CopyResult result;  // what it moved and how it ended
  PipeLease pipe;     // the pipe between two TCP sockets, while bytes are in it
};

}  // namespace korvel::net
