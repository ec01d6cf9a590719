#include "relay/out_of_memory.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "relay/failures.hpp"

namespace korvel {

namespace {

// Given back when memory runs out, so that the line can still be formatted
// and queued. Touched once, so that it is memory the process really has.
constexpr std::size_t kReserveBytes = 64 * 1024;

// Process-wide on purpose, not members of anything: the new-handler is a
// plain function that operator new calls on whichever thread ran out, with
// no way to hand it an object, and it must work on every thread alike (the
// loops, the lookups, the logger's own). inHandler is per thread because
// what it tells apart is this thread's own allocation failing again inside
// the handler.
log::Logger* policyLog = nullptr;
void* reserve = nullptr;
std::atomic<bool> saying{false};
thread_local bool inHandler = false;

// The new-handler: operator new calls it when it finds no memory.
void outOfMemory() {
  // Saying it ran out of memory too: end without the line.
  if (inHandler) _exit(1);
  inHandler = true;
  if (saying.exchange(true)) {
    // Another thread is writing the line and ends the process once it is
    // out; should it not, this one does.
    timespec wait{10, 0};
    while (nanosleep(&wait, &wait) != 0) {
    }
    _exit(1);
  }
  std::free(reserve);
  reserve = nullptr;
  logFailure(*policyLog, Failure::outOfMemory, "cannot allocate memory");
  policyLog->flush(std::chrono::seconds(2));
  _exit(1);
}

}  // namespace

void exitWhenOutOfMemory(log::Logger& log) {
  policyLog = &log;
  reserve = std::malloc(kReserveBytes);
  if (reserve) std::memset(reserve, 0, kReserveBytes);
  std::set_new_handler(outOfMemory);
}

}  // namespace korvel
