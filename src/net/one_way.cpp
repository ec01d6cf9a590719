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

awaitable<void> streamOneWay(BufferedReader& src, Stream& dst, OneWayDone& done, std::uint64_t limit,
                             bool halfClose) {
  CopyResult result;
  Finish finish{done, result};
  result = co_await copy(src, dst, limit);
  if (halfClose) co_await dst.closeWrite();
}

// One loop and one wait, so that the frame an idle tunnel keeps stays small
// (it is allocated in a size class of 256 bytes: mind it when adding state).
LeanTask tcpOneWay(BufferedReader& src, Stream& dst, OneWayDone& done, std::uint64_t limit, bool halfClose) {
  CopyResult result;
  Finish finish{done, result};
  tcp::socket& in = src.stream().socket();
  tcp::socket& out = dst.socket();
  makeNonBlocking(in);
  makeNonBlocking(out);
  // First what was read ahead with the request or reply head.
  const char* ahead = src.buffered().data();
  std::size_t aheadLeft = static_cast<std::size_t>(std::min<std::uint64_t>(src.buffered().size(), limit));
  if (aheadLeft == 0) src.discard();  // the read-ahead buffer goes before any wait
  PipeLease pipe;
  BufferLease memory;
  bool spliced = true;
  Turn turn;
  for (;;) {
    Wait wait = Wait::turn;
    if (turn.spent(result.bytes)) {
      EventLoops::noteBusy();
    } else {
      Step step;
      if (aheadLeft > 0) {
        const std::size_t before = aheadLeft;
        step = sendStep(out.native_handle(), ahead, aheadLeft, result);
        result.bytes += before - aheadLeft;
        if (aheadLeft == 0) src.discard();
      } else if (spliced) {
        step = spliceStep(in.native_handle(), out.native_handle(), limit, pipe, result);
      } else {
        step = bufferStep(in.native_handle(), out.native_handle(), limit, memory, result);
      }
      if (step == Step::done) break;
      if (step == Step::fallBack) spliced = false;
      if (step != Step::waitRead && step != Step::waitWrite) continue;
      wait = step == Step::waitRead ? Wait::read : Wait::write;
    }
    if (co_await ready(wait == Wait::read ? in : out, wait)) {
      (wait == Wait::read ? result.readError : result.writeError) = asio::error::operation_aborted;
      break;
    }
    turn.restart(result.bytes);
  }
  src.discard();
  if (halfClose) ::shutdown(out.native_handle(), SHUT_WR);
}

}  // namespace

void startOneWay(const asio::any_io_executor& ex, BufferedReader& src, Stream& dst, OneWayDone& done,
                 std::uint64_t limit, bool halfClose) {
  if (!src.stream().isTls() && !dst.isTls()) {
    tcpOneWay(src, dst, done, limit, halfClose);
  } else {
    asio::co_spawn(ex, streamOneWay(src, dst, done, limit, halfClose), asio::detached);
  }
}

}  // namespace korvel::net
