#include "util/result.hpp"

#include <cstring>

namespace korvel {

std::string systemText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  return std::string(strerror_r(errnum, buf, sizeof buf));
}

Error systemError(std::string_view op, std::string_view object, int errnum) {
  std::string text;
  text.reserve(op.size() + object.size() + 40);
  text.append(op).append(" ").append(object).append(": ").append(systemText(errnum));
  return Error{std::move(text)};
}

}  // namespace korvel
