/*
 * Applies kernel settings by direct system calls, and a setting the kernel refuses keeps its
 * former value without the caller being told.
 */
#include "net/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace korvel::net {

void tuneTcp(int fd, const KeepAlive& keepAlive) {
  int on = 1;
  int idle = static_cast<int>(keepAlive.idle.count());
  int interval = static_cast<int>(keepAlive.interval.count());
  int count = keepAlive.count;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // With idle 60, interval 10 and count 3, a silent peer is given up after about 60 + 3 * 10 = 90
  // seconds.
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace korvel::net
