// What one HTTP/2 session has received for its tunnels' clients and not yet
// written to them, and how much of the connection's window to hand back
// when. Pure accounting, so that the tests check the rules themselves.
//
// The windows, and the memory they bound:
// - a stream's window is handed back only as its bytes are written to its
//   client, so a client that stops reading holds at most its stream's window
//   of the relay's memory (kStreamWindow);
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

// 8 MiB a stream: a tunnel through a gateway 40 ms away then streams at up
// to 200 MiB/s, as fast as an HTTP/1.1 tunnel through TLS does there.
inline constexpr std::int32_t kStreamWindow = 8 * 1024 * 1024;
inline constexpr std::int32_t kConnectionWindow = 32 * 1024 * 1024;
inline constexpr std::size_t kSessionBuffered = 64 * 1024 * 1024;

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
