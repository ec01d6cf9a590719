#include "util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace korvel {

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of another kind";
}

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  const auto notRegular = [&](mode_t mode) {
    return Error{"read " + path + ": is " + kindOf(mode) + ", not a regular file"};
  };
  // Looked at before it is opened: opening some devices acts on them (a
  // watchdog, a tape). A missing file is left to open, for its message.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return notRegular(st.st_mode);
  // O_NONBLOCK: opening a FIFO put in place since would otherwise wait for
  // a writer. O_NOCTTY: a terminal named by the path must not become ours.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return systemError("open", path, errno);
  if (::fstat(file.fd, &st) != 0) return systemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(st.st_mode);
  const auto tooLarge = [&] {
    return Error{"read " + path + ": larger than " + std::to_string(maxBytes) + " bytes"};
  };
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return tooLarge();

  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n > 0) {
      if (static_cast<std::size_t>(n) > maxBytes - content.size()) return tooLarge();
      content.append(buf, static_cast<std::size_t>(n));
      // A regular file reads short only at its end, so a small file (a
      // token) takes one read rather than a second one that returns 0. One
      // that has grown past the size seen above is read on to its end.
      if (static_cast<std::size_t>(n) < sizeof buf && content.size() >= static_cast<std::size_t>(st.st_size))
        break;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return systemError("read", path, errno);
    }
  }
  return content;
}

}  // namespace korvel
