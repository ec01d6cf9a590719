#include "net/one_way.hpp"

#include <sys/socket.h>

#include <algorithm>

#include "net/copy_steps.hpp"
#include "net/lean_task.hpp"
#include "net/turns.hpp"

namespace korvel::net {

namespace {

// Each way out tells done exactly once.
struct Finish {
  OneWayDone& done;
  const CopyResult& result;
  ~Finish() { done.oneWayDone(result); }
};

// One loop and one wait, so that the frame an idle tunnel keeps stays small
// (it is allocated in a size class of 256 bytes: mind it when adding state).
LeanTask oneWay(BufferedReader& src, Stream& dst, OneWayDone& done, std::uint64_t limit, bool halfClose) {
  CopyResult result;
  Finish finish{done, result};
  Stream& from = src.stream();
  const End in(from.fd(), from.ssl());
  const End out(dst.fd(), dst.ssl());
  // First what was read ahead with the request or reply head.
  const char* ahead = src.buffered().data();
  std::size_t aheadLeft = static_cast<std::size_t>(std::min<std::uint64_t>(src.buffered().size(), limit));
  if (aheadLeft == 0) src.discard();  // the read-ahead buffer goes before any wait
  PipeLease pipe;
  BufferLease memory;
  // Between two TCP sockets the bytes never enter user space; TLS has to
  // pass them through memory to decrypt or encrypt them.
  bool spliced = !in.ssl && !out.ssl;
  Turn turn;
  for (;;) {
    Step step = Step::more;  // stays so when the turn is spent: give it
    if (turn.spent(result.bytes)) {
      EventLoops::noteBusy();
    } else {
      if (aheadLeft > 0) {
        const std::size_t before = aheadLeft;
        step = sendStep(out, ahead, aheadLeft, result);
        result.bytes += before - aheadLeft;
        if (aheadLeft == 0) src.discard();
      } else if (spliced) {
        step = spliceStep(in.fd, out.fd, limit, pipe, result);
      } else {
        step = bufferStep(in, out, limit, memory, result);
      }
      if (step == Step::done) break;
      if (step == Step::fallBack) spliced = false;
      if (step == Step::more || step == Step::fallBack) continue;
    }
    const bool onSource = step == Step::waitRead || step == Step::waitSourceWritable;
    const Wait wait = step == Step::more                                                ? Wait::turn
                      : step == Step::waitRead || step == Step::waitDestinationReadable ? Wait::read
                                                                                        : Wait::write;
    if (co_await ready(onSource ? from.socket() : dst.socket(), wait)) {
      (onSource ? result.readError : result.writeError) = asio::error::operation_aborted;
      break;
    }
    turn.restart(result.bytes);
  }
  src.discard();
  if (!halfClose) co_return;
  if (!out.ssl) {
    ::shutdown(out.fd, SHUT_WR);
    co_return;
  }
  // A gateway that reads nothing more must not hold the tunnel open.
  Deadline deadline(dst.socket().get_executor(), Clock::now() + kCloseNotifyTime);
  while (closeNotifyStep(out) == Step::waitWrite) {
    if (co_await ready(dst.socket(), Wait::write, &deadline)) break;
  }
}

// Waits for a direction started on the same loop, for a coroutine that
// needs its result: a bare timer that never expires, cancelled at the end.
class Waiter final : public OneWayDone {
 public:
  explicit Waiter(const asio::any_io_executor& ex) : ended_(ex, Clock::time_point::max()) {}
  void oneWayDone(const CopyResult& result) override {
    result_ = result;
    done_ = true;
    ended_.cancel();
  }
  awaitable<CopyResult> wait() {
    while (!done_) co_await ended_.async_wait(nothrow);
    co_return result_;
  }

 private:
  asio::steady_timer ended_;
  CopyResult result_;
  bool done_ = false;
};

}  // namespace

void startOneWay(BufferedReader& src, Stream& dst, OneWayDone& done, std::uint64_t limit, bool halfClose) {
  oneWay(src, dst, done, limit, halfClose);
}

awaitable<CopyResult> copy(BufferedReader& src, Stream& dst, std::uint64_t limit) {
  Waiter waiter(co_await asio::this_coro::executor);
  startOneWay(src, dst, waiter, limit, false);
  co_return co_await waiter.wait();
}

}  // namespace korvel::net
