#include "net/one_way.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "net/copy_steps.hpp"
#include "net/event.hpp"
#include "net/lean_task.hpp"

namespace korvel::net {

DirectionState::~DirectionState() {
  pipe.giveBack(loop.pipes());
  if (done) done->oneWayDone(result);
}

namespace {

// The source failed rather than ending (a stop from outside is neither).
bool sourceFailed(const CopyResult& result) {
  const std::error_code& ec = result.readError;
  return ec && ec != asio::error::eof && ec != asio::error::operation_aborted;
}

// A write failed other than on a destination that had ended in order (EPIPE,
// from the socket or from a TLS session that has read the peer's
// close_notify) or was stopped from outside.
bool destinationReset(const CopyResult& result) {
  const std::error_code& ec = result.writeError;
  const bool system = ec.category() == std::system_category() || ec.category() == asio::system_category();
  return ec && !(system && ec.value() == EPIPE) && ec != asio::error::operation_aborted;
}

// closeNotify's way out tells done exactly once.
struct Finish {
  OneWayDone& done;
  const CopyResult& result;
  ~Finish() { done.oneWayDone(result); }
};

// A TLS destination's close_notify, as a task of its own: the state of its
// bounded wait then stays out of the frame of every idle direction. Tells
// done once the alert is out or given up.
LeanTask closeNotify(Stream& dst, OneWayDone& done, CopyResult result) {
  Finish finish{done, result};
  // A gateway that reads nothing more must not hold the tunnel open.
  Deadline deadline(dst.executor(), Clock::now() + kCloseNotifyTime);
  while (closeNotifyStep(End(dst.fd(), dst.ssl())) == Step::waitWrite) {
    if (co_await readyWithin(dst, Wait::write, deadline)) break;
  }
}

// What a direction waits for after step, on the stream it concerns: one
// awaiter, made in place, whichever the wait.
ready waitAfter(Step step, Loop& loop, Stream& stream) {
  if (step == Step::more) return ready(loop);
  return ready(stream,
               step == Step::waitRead || step == Step::waitDestinationReadable ? Wait::read : Wait::write);
}

// One loop and one wait, so that the frame an idle tunnel keeps stays small:
// it fills a size class of 256 bytes exactly, and any added state that lives
// across a wait moves every direction into the next one (about 0.3 KiB more
// per idle tunnel, measured).
LeanTask oneWay(Loop& loop, BufferedReader& src, Stream& dst, OneWayDone& done, std::uint64_t limit,
                bool passEnds) {
  DirectionState state(loop, done);
  // First what was read ahead with the request or reply head, taken from
  // the reader as it goes (what is past the limit is dropped), so that the
  // frame keeps no pointer into it.
  if (src.buffered().empty()) src.discard();  // the read-ahead buffer goes before any wait
  BufferLease memory;
  // Between two TCP sockets the bytes never enter user space; TLS has to
  // pass them through memory to decrypt or encrypt them.
  bool spliced = !src.stream().isTls() && !dst.isTls();
  Turn turn;
  for (;;) {
    Step step = Step::more;  // stays so when the turn is spent: give it
    if (!turn.spent(loop, state.result.bytes)) {
      if (!src.buffered().empty()) {
        const char* ahead = src.buffered().data();
        std::size_t left = static_cast<std::size_t>(
            std::min<std::uint64_t>(src.buffered().size(), limit - state.result.bytes));
        const std::size_t before = left;
        step = sendStep(End(dst.fd(), dst.ssl()), ahead, left, state.result);
        state.result.bytes += before - left;
        src.consume(before - left);
        if (left == 0) src.discard();
      } else if (spliced) {
        step = spliceStep(loop.pipes(), src.stream().fd(), dst.fd(), limit, state.pipe, state.result);
      } else {
        step = bufferStep(End(src.stream().fd(), src.stream().ssl()), End(dst.fd(), dst.ssl()), limit, memory,
                          state.result);
      }
      if (step == Step::done) break;
      if (step == Step::fallBack) spliced = false;
      if (step == Step::more || step == Step::fallBack) continue;
    }
    const bool onSource = step == Step::waitRead || step == Step::waitSourceWritable;
    // The other direction broke off (and reset this one's destination, its
    // source): this one ends too, even when its wait went through (a turn,
    // or readiness that came in before the abort).
    if (co_await waitAfter(step, loop, onSource ? src.stream() : dst) || dst.resetsOnClose()) {
      (onSource ? state.result.readError : state.result.writeError) = asio::error::operation_aborted;
      break;
    }
    turn.restart(state.result.bytes);
  }
  src.discard();
  if (!passEnds) co_return;
  if (sourceFailed(state.result) || src.stream().resetsOnClose()) {
    // The source broke off, here or under the other direction's write (it
    // then reads only the end of data, after the bytes sent before the
    // reset): both connections are reset, with nothing sent before, and the
    // other direction ends.
    src.stream().abort();
    dst.abort();
    co_return;
  }
  if (destinationReset(state.result)) {
    // The other direction still passes on what the destination sent before
    // its reset, and then resets its own destination (see above).
    dst.resetOnClose();
    co_return;
  }
  if (dst.resetsOnClose()) co_return;  // the other direction broke off
  if (!dst.isTls()) {
    ::shutdown(dst.fd(), SHUT_WR);
  } else {
    state.done = nullptr;  // told by closeNotify (already, or once it ends)
    closeNotify(dst, done, state.result);
  }
}

// Waits for a direction started on the same loop, for a coroutine that
// needs its result.
class Waiter final : public OneWayDone {
 public:
  void oneWayDone(const CopyResult& result) override {
    result_ = result;
    ended_.notify();
  }
  awaitable<CopyResult> wait() {
    while (!ended_.fired()) co_await ended_.wait();
    co_return result_;
  }

 private:
  Event ended_;
  CopyResult result_;
};

}  // namespace

bool brokeOff(const CopyResult& result) { return sourceFailed(result) || destinationReset(result); }

void startOneWay(Loop& loop, BufferedReader& src, Stream& dst, OneWayDone& done, std::uint64_t limit,
                 bool passEnds) {
  oneWay(loop, src, dst, done, limit, passEnds);
}

awaitable<CopyResult> copy(Loop& loop, BufferedReader& src, Stream& dst, std::uint64_t limit) {
  Waiter waiter;
  startOneWay(loop, src, dst, waiter, limit, false);
  co_return co_await waiter.wait();
}

}  // namespace korvel::net
