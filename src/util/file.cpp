#include "util/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvel {

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
      // A regular file reads short only at its end, so a small file (a
      // token) takes one read rather than a second one that returns 0.
      if (static_cast<std::size_t>(n) < sizeof buf) break;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      return systemError("read", path, err);
    }
  }
  ::close(fd);
  return content;
}

}  // namespace korvel
