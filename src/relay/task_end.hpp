// How the tasks that serve() starts end when something throws. Nothing in
// the engine throws on purpose, and a failed allocation ends the process
// before it can throw (relay/out_of_memory.hpp); a library call still might,
// and that must not end the process silently, or write anything to standard
// error but our JSON lines.
#pragma once

#include <exception>

#include "net/asio.hpp"
#include "net/event_loops.hpp"
#include "util/result.hpp"

namespace korvel {

// The result of the accept loop's task: an exception that escaped it becomes
// an error like the loop's own, so that the process logs it and exits 1
// (and is restarted) instead of reading a default result as success.
Status serveOutcome(std::exception_ptr thrown, Status status);

// Starts one connection's task on the lease's loop, keeping `kept` (the
// connection the task works on) until the task has ended. An exception that
// escapes the task ends that task only: unwinding closes its connection, and
// the loop and every other connection go on.
template <class... Kept>
void spawnConnection(net::awaitable<void> task, net::EventLoops::Lease place, Kept... kept) {
  net::Loop& loop = place.loop();
  // The lease lives in the completion handler, so the loop counts the
  // connection until its task has ended. What the task threw is dropped on
  // purpose: unwinding has already closed the connection.
  asio::co_spawn(loop, std::move(task),
                 [place = std::move(place), ... kept = std::move(kept)](std::exception_ptr) noexcept {});
}

}  // namespace korvel
