#include "net/client_gone.hpp"

#include <poll.h>

#include "net/loop_timer.hpp"

namespace korvel::net {

namespace {

// The peer has sent its FIN or a reset. Data still waiting to be read does
// not hide either.
bool hungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

// The watches of the loop this thread runs, and the timer that sweeps them
// while there are any.
struct HangUpSweep {
  ClientGoneWatch* head = nullptr;
  asio::steady_timer* timer = nullptr;  // made on the loop's first watch
  bool armed = false;

  static HangUpSweep& local() {
    thread_local HangUpSweep sweep;
    return sweep;
  }

  void add(ClientGoneWatch& w) {
    w.next_ = head;
    w.prev_ = nullptr;
    if (head) head->prev_ = &w;
    head = &w;
    w.listed_ = true;
    if (!timer) timer = newLoopTimer(w.gateway_.executor());
    if (!armed) arm();
  }

  void remove(ClientGoneWatch& w) {
    if (!w.listed_) return;
    if (w.prev_) w.prev_->next_ = w.next_;
    if (w.next_) w.next_->prev_ = w.prev_;
    if (head == &w) head = w.next_;
    w.prev_ = w.next_ = nullptr;
    w.listed_ = false;
  }

  void arm() {
    armed = true;
    timer->expires_after(kHangUpCheck);
    timer->async_wait([this](std::error_code) { sweep(); });
  }

  void sweep() {
    armed = false;
    for (ClientGoneWatch* w = head; w;) {
      ClientGoneWatch* next = w->next_;
      if (hungUp(w->client_.fd())) {
        // Stopping only posts the completions of what waits on the streams,
        // so no watch is destroyed while this loop runs.
        remove(*w);
        w->peerGone_ = true;
        w->gateway_.stop();
        w->client_.stop();
      }
      w = next;
    }
    if (head) arm();
  }
};

ClientGoneWatch::ClientGoneWatch(Stream& gateway, Stream& client) : gateway_(gateway), client_(client) {
  HangUpSweep::local().add(*this);
}

ClientGoneWatch::~ClientGoneWatch() { end(); }

void ClientGoneWatch::end() { HangUpSweep::local().remove(*this); }

}  // namespace korvel::net
