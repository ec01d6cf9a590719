#include <fcntl.h>
#include <unistd.h>

#include "relay/relay.hpp"
#include "util/text.hpp"

namespace korvel {

// Read on every proxied connection so that a replaced file takes effect at
// once: one open, reads into a stack buffer, one close, and no caching.
Result<std::string> relay::token() const {
  int fd = ::open(tokenFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", tokenFile, errno);
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return systemError("read", tokenFile, err);
    }
    break;
  }
  ::close(fd);
  std::string_view trimmed = trimSpace(content);
  if (trimmed.empty()) return Error{"token file is empty"};
  return std::string(trimmed);
}

}  // namespace korvel
