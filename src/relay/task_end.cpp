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

}  // namespace korvel
