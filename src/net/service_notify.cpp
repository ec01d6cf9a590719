#include "net/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace korvel::net {

Status notifySocket(const std::string& path, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || (path[0] != '/' && path[0] != '@')) {
    return Error{"NOTIFY_SOCKET: not an absolute path or abstract name: " + path};
  }
  if (path.size() > sizeof addr.sun_path) return Error{"NOTIFY_SOCKET: name too long: " + path};
  std::memcpy(addr.sun_path, path.data(), path.size());
  // An abstract name starts with a zero byte, and its length, not a
  // terminator, says where it ends.
  if (path[0] == '@') addr.sun_path[0] = '\0';
  socklen_t len = offsetof(sockaddr_un, sun_path) + path.size();
  if (path[0] == '/' && path.size() < sizeof addr.sun_path) ++len;

  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("socket", "NOTIFY_SOCKET", errno);
  // Never waits: a service manager that does not read its socket must not
  // keep the relay from serving. A full socket is an error like any other.
  ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<sockaddr*>(&addr), len);
  int err = errno;
  close(fd);
  if (sent < 0) return systemError("sendto", path, err);
  if (static_cast<std::size_t>(sent) != state.size()) return Error{"sendto " + path + ": short write"};
  return Ok{};
}

Status notifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name || !*name) return Ok{};
  std::string path(name);
  unsetenv("NOTIFY_SOCKET");
  return notifySocket(path, state);
}

}  // namespace korvel::net
