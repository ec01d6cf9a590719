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
//   tunnel or reply copy), or waits to be accepted on it, turns are short.
// Together they bought, with the benchmark's fairness rows (short tunnels
// opened one at a time next to bulk ones, 7 rounds, against the same relay
// with a plain post and 2 MiB turns throughout): next to 4 bulk tunnels,
// set-up p50 4.45 -> 0.46 ms and p99 62.9 -> 13.0 ms; next to 1, p50 0.34 ->
// 0.37 ms, within noise.
#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>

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

// Names the listening socket that the calling thread's loop accepts on, for
// as long as it lives: a connection waiting there is a set-up too, and the
// loop's transfers end their turns early for it. The socket must outlive it.
// Against 2 MiB turns for accepting as well (7 rounds, paired): short
// tunnels next to one download, set-up p50 1.49 -> 0.68 ms (TLS gateway
// 3.6 -> 1.8 ms), p99 0.87 of before; downloads alone (down-1, get-1m-4,
// tls-down-1) 0.99-1.01, within noise.
class AcceptingHere {
 public:
  explicit AcceptingHere(int listenFd);
  AcceptingHere(const AcceptingHere&) = delete;
  AcceptingHere& operator=(const AcceptingHere&) = delete;
  ~AcceptingHere();
};

// Whether a connection waits to be accepted on the calling thread's loop.
bool connectionWaiting();

// Calls `given` on the calling thread's loop each time one of its transfers
// gives its turn, for as long as it lives: how the accepting loop tells the
// others that it is busy moving bytes. `given` must be cheap.
class OnTurnGiven {
 public:
  explicit OnTurnGiven(std::function<void()> given);
  OnTurnGiven(const OnTurnGiven&) = delete;
  OnTurnGiven& operator=(const OnTurnGiven&) = delete;
  ~OnTurnGiven();

 private:
  std::function<void()> given_;
};

// Counts what a transfer moved since it last waited or gave its turn.
class Turn {
 public:
  // True once the caller should give its turn (and then call restart): a
  // whole turn is moved (moved is the transfer's running total), or a short
  // one while a connection of the loop is being set up or waits to be
  // accepted. Those are looked at once per short turn's worth of bytes, so
  // a loop that accepts pays one poll() per 128 KiB for it.
  bool spent(std::uint64_t moved) {
    const std::uint64_t since = moved - start_;
    if (since >= kTurnBytes) return true;
    if (since < lookAt_) return false;
    lookAt_ = since + kSetUpTurnBytes;
    return settingUp() > 0 || connectionWaiting();
  }
  void restart(std::uint64_t moved) {
    start_ = moved;
    lookAt_ = kSetUpTurnBytes;
  }

 private:
  std::uint64_t start_ = 0;
  std::uint64_t lookAt_ = kSetUpTurnBytes;
};

// Resumes task on its loop (the calling thread's, which ex runs) once the
// loop has looked at its sockets again and run what it found ready.
void giveTurn(const asio::any_io_executor& ex, std::coroutine_handle<> task);

}  // namespace korvel::net
