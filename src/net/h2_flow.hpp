// What one HTTP/2 session has received for its tunnels' clients and not yet
// written to them, and how much of the connection's window to hand back
// when. Pure accounting, so that the tests check the rules themselves.
//
// The windows, and the memory they bound:
// - a stream's window is handed back only as its bytes are written to its
//   client, so a client that stops reading holds at most its stream's window
//   of the relay's memory: kStreamWindow to start with, and no more than
//   kMaxStreamWindow once it has grown (grownWindow);
// - the connection's window is handed back as soon as data arrives, so a
//   stalled client does not slow the other tunnels of its session, while the
//   session holds less than kSessionBuffered for its clients; past that, only
//   as bytes are written, so that a session's streams together hold at most
//   kSessionBuffered + kConnectionWindow.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace korvel::net::h2 {

// A stream's window to start with: far more than a loopback or LAN round
// trip needs, and what a client that never reads holds at most. Through a
// gateway 40 ms away (nghttpx behind the benchmark's delay, 256 MiB
// downloads, against 665 MiB/s for HTTP/1.1 through TLS) a stream reached
// 467-576 MiB/s starting at 2 MiB and growing eightfold, 489-593 growing
// 32-fold, and 551-689 starting at 8 MiB and growing sixteenfold.
inline constexpr std::int32_t kStreamWindow = 8 * 1024 * 1024;
// As far as a stream's window grows for a distant gateway. Through a gateway
// 40 ms away (nghttpx behind the benchmark's delay, one tunnel, 2 GiB), the
// HTTP/1.1 tunnel through TLS carried 876 MiB/s; a stream 711 MiB/s with 64
// MiB for both windows, 870 with 128 and 880 with 256.
inline constexpr std::int32_t kMaxStreamWindow = 128 * 1024 * 1024;
inline constexpr std::int32_t kConnectionWindow = 128 * 1024 * 1024;
inline constexpr std::size_t kSessionBuffered = 32 * 1024 * 1024;

// A stream's window after one round trip (the bytes it received between a
// PING of ours and its ACK, roundTrip) while unwritten of its bytes waited
// for its client: a window half filled in one round trip limits the
// stream's rate (the library hands a window back once half of it has been
// used), so it grows sixteenfold, up to kMaxStreamWindow (one round trip
// from the first window to the last); unless the client is the limit (a
// quarter of the window waits for it), where a larger window would only hold
// more.
inline std::int32_t grownWindow(std::int32_t window, std::size_t roundTrip, std::size_t unwritten) {
  const auto w = static_cast<std::size_t>(window);
  if (roundTrip * 2 < w || unwritten > w / 4 || window >= kMaxStreamWindow) return window;
  return static_cast<std::int32_t>(std::min<std::size_t>(kMaxStreamWindow, w * 16));
}

class FlowBudget {
 public:
  explicit FlowBudget(std::size_t cap = kSessionBuffered) : cap_(cap) {}

  // n bytes arrived for a client: how many of them to hand back to the
  // connection's window now.
  std::size_t arrived(std::size_t n) {
    held_ += n;
    if (held_ <= cap_) return n;
    owed_ += n;
    return 0;
  }
  // n bytes were written to their client (or dropped with their tunnel):
  // how much of the connection's window to hand back now.
  std::size_t left(std::size_t n) {
    held_ -= std::min(n, held_);
    const std::size_t back = std::min(n, owed_);
    owed_ -= back;
    return back;
  }

  std::size_t held() const { return held_; }  // received, not yet written
  std::size_t owed() const { return owed_; }  // of those, not yet handed back

 private:
  std::size_t cap_;
  std::size_t held_ = 0;
  std::size_t owed_ = 0;
};

}  // namespace korvel::net::h2
