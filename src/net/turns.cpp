#include "net/turns.hpp"

#include <poll.h>

#include <vector>

#include "net/loop_timer.hpp"

namespace korvel::net {

namespace {

thread_local unsigned settingUpHere = 0;
thread_local int acceptingHere = -1;
thread_local std::function<void()>* turnGiven = nullptr;

// The transfers of one loop that gave their turn, and a timer that is due at
// once: a due timer's handler is queued after the socket operations found
// ready in the same look at the poller (Asio's reactor takes the ready
// descriptors first, then the due timers), so those run first. A plain post
// would queue the transfer ahead of them.
struct GivenTurns {
  std::vector<std::coroutine_handle<>> waiting;
  std::vector<std::coroutine_handle<>> resuming;
  asio::steady_timer* timer = nullptr;
  bool armed = false;

  static GivenTurns& local() {
    thread_local GivenTurns turns;
    return turns;
  }

  void park(const asio::any_io_executor& ex, std::coroutine_handle<> task) {
    waiting.push_back(task);
    if (armed) return;
    if (!timer) timer = newLoopTimer(ex);
    armed = true;
    timer->expires_at(Clock::time_point::min());
    timer->async_wait([this](std::error_code) { resumeAll(); });
  }

  void resumeAll() {
    armed = false;
    // Those that give their turn again while these run wait for the next look.
    resuming.swap(waiting);
    for (std::coroutine_handle<> task : resuming) task.resume();
    resuming.clear();
  }
};

}  // namespace

unsigned settingUp() { return settingUpHere; }

SettingUp::SettingUp() { ++settingUpHere; }

void SettingUp::done() {
  if (!counted_) return;
  counted_ = false;
  --settingUpHere;
}

AcceptingHere::AcceptingHere(int listenFd) { acceptingHere = listenFd; }

AcceptingHere::~AcceptingHere() { acceptingHere = -1; }

bool connectionWaiting() {
  if (acceptingHere < 0) return false;
  pollfd p{acceptingHere, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

OnTurnGiven::OnTurnGiven(std::function<void()> given) : given_(std::move(given)) { turnGiven = &given_; }

OnTurnGiven::~OnTurnGiven() { turnGiven = nullptr; }

void giveTurn(const asio::any_io_executor& ex, std::coroutine_handle<> task) {
  if (turnGiven) (*turnGiven)();
  GivenTurns::local().park(ex, task);
}

}  // namespace korvel::net
