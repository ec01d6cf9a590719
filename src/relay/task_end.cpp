#include "relay/task_end.hpp"

#include <string>

namespace korvel {

namespace {

std::string describe(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return std::string("uncaught exception: ") + e.what();
  } catch (...) {
    return "uncaught exception of unknown type";
  }
}

}  // namespace

Status serveOutcome(std::exception_ptr thrown, Status status) {
  if (thrown) return Error{describe(thrown)};
  return status;
}

void spawnConnection(net::awaitable<void> task, net::EventLoops::Lease place) {
  asio::io_context& loop = place.loop();
  // The lease lives in the completion handler, so the loop counts the
  // connection until its task has ended. What the task threw is dropped on
  // purpose: unwinding has already closed the connection.
  asio::co_spawn(loop, std::move(task), [place = std::move(place)](std::exception_ptr) noexcept {});
}

}  // namespace korvel
