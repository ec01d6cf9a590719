// Fair turns on an event loop. A transfer that keeps finding data would
// otherwise never give its loop back, and every other connection on that
// loop (a page's short requests next to a download) would wait behind it.
// So a transfer moves at most a turn's worth of bytes between two waits,
// then gives its turn. Every direction, plain or TLS, counts its turns here.
//
// Two things keep a connection that is being set up ahead of bulk turns:
// - a transfer that gave its turn resumes only after the operations that the
//   loop's next look at its sockets finds ready, not before them;
// - while a connection of the loop is being set up (from accept to its
//   tunnel or reply copy), turns are short.
// Together they bought, with the benchmark's fairness rows (short tunnels
// opened one at a time next to bulk ones, 7 rounds, against the same relay
// with a plain post and 2 MiB turns throughout): next to 4 bulk tunnels,
// set-up p50 4.45 -> 0.46 ms and p99 62.9 -> 13.0 ms; next to 1, p50 0.34 ->
// 0.37 ms, within noise.
#pragma once

#include <coroutine>
#include <cstdint>

#include "net/asio.hpp"
#include "net/event_loops.hpp"

namespace korvel::net {

// About two milliseconds of splicing at loopback speed, and more than a
// whole 1 MiB reply, so that replies of that size never give a turn. With
// 512 KiB they gave one or two each, which cost about 5 % of 1 MiB GETs
// (4 at a time).
inline constexpr std::uint64_t kTurnBytes = 2 * 1024 * 1024;
// The turn while a connection of the loop is being set up: a tenth of a
// millisecond or so, so that each step of the set-up waits about that long
// per transfer on its loop at most.
inline constexpr std::uint64_t kSetUpTurnBytes = 128 * 1024;

// Connections of the calling thread's loop that are being set up.
unsigned settingUp();

// Counts one connection as being set up on the calling thread's loop, from
// construction until done() or destruction, whichever comes first.
class SettingUp {
 public:
  SettingUp();
  SettingUp(const SettingUp&) = delete;
  SettingUp& operator=(const SettingUp&) = delete;
  ~SettingUp() { done(); }
  void done();

 private:
  bool counted_ = true;
};

// Counts what a transfer moved since it last waited or gave its turn.
class Turn {
 public:
  // True once moved (the transfer's running total) is a whole turn past
  // the start; the caller then gives its turn and calls restart.
  bool spent(std::uint64_t moved) const {
    return moved - start_ >= (settingUp() > 0 ? kSetUpTurnBytes : kTurnBytes);
  }
  void restart(std::uint64_t moved) { start_ = moved; }

 private:
  std::uint64_t start_ = 0;
};

// Resumes task on its loop (the calling thread's, which ex runs) once the
// loop has looked at its sockets again and run what it found ready.
void giveTurn(const asio::any_io_executor& ex, std::coroutine_handle<> task);

}  // namespace korvel::net
