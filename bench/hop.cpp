// A bare proxy hop, measured next to the relay as a reference: the least a
// hop between the load generator and the gateway can do on this machine.
// It adds the bearer header and moves bytes with splice(2), and nothing
// else: no event loop (a pool of threads, each blocked in accept and then
// serving one connection with poll), no deadlines, no logging, no parsing
// beyond finding the end of the head, and the token read once at start.
// The relay re-reads its token, keeps deadlines and checks what it forwards,
// so this hop's figures show how much of a gap to direct any hop leaves on
// this machine, and how much of the relay's gap is its own. It checks
// nothing and is not a proxy to run anywhere else.
//
//   korvel-bench-hop --gateway-port PORT --token FILE [--threads N]
//   prints "listening PORT" once it accepts connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kPipeBytes = 1 << 18;

int gatewayPort = 0;
std::string token;

void noDelay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t m = ::send(fd, p, n, MSG_NOSIGNAL);
    if (m <= 0) return false;
    p += m;
    n -= static_cast<std::size_t>(m);
  }
  return true;
}

// Reads until the blank line that ends a head; rest keeps what came after.
bool readHead(int fd, std::string& head, std::string& rest) {
  char buf[8192];
  std::string got;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = got.substr(0, end + 4);
      rest = got.substr(end + 4);
      return true;
    }
    if (got.size() > 65536) return false;
  }
}

int dialGateway() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(gatewayPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

// One direction: bytes wait in the pipe until the destination takes them.
struct Way {
  int from;
  int to;
  int pipeRead;
  int pipeWrite;
  std::size_t held = 0;
  bool done = false;
};

// Moves what it can without blocking; false on an error that ends the tunnel.
bool step(Way& w) {
  for (;;) {
    if (w.held == 0) {
      ssize_t n = splice(w.from, nullptr, w.pipeWrite, nullptr, kPipeBytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) {
        ::shutdown(w.to, SHUT_WR);
        w.done = true;
        return true;
      }
      if (n < 0) return errno == EAGAIN;
      w.held = static_cast<std::size_t>(n);
    }
    ssize_t m = splice(w.pipeRead, nullptr, w.to, nullptr, w.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (m < 0) return errno == EAGAIN;
    if (m == 0) return false;
    w.held -= static_cast<std::size_t>(m);
  }
}

void pump(int client, int gateway, int pipes[2][2]) {
  Way ways[2] = {{client, gateway, pipes[0][0], pipes[0][1]}, {gateway, client, pipes[1][0], pipes[1][1]}};
  fcntl(client, F_SETFL, O_NONBLOCK);
  fcntl(gateway, F_SETFL, O_NONBLOCK);
  while (!ways[0].done || !ways[1].done) {
    pollfd fds[2];
    int n = 0;
    Way* of[2];
    for (Way& w : ways) {
      if (w.done) continue;
      fds[n] = w.held > 0 ? pollfd{w.to, POLLOUT, 0} : pollfd{w.from, POLLIN, 0};
      of[n++] = &w;
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents != 0 && !step(*of[i])) return;
    }
  }
}

void serve(int client, int pipes[2][2]) {
  noDelay(client);
  std::string head, rest;
  if (!readHead(client, head, rest)) return;
  int gateway = dialGateway();
  if (gateway < 0) return;
  auto lineEnd = head.find("\r\n");
  std::string out = head.substr(0, lineEnd + 2) + "Proxy-Authorization: Bearer " + token + "\r\n" +
                    head.substr(lineEnd + 2) + rest;
  bool ok = sendAll(gateway, out.data(), out.size());
  if (ok && head.rfind("CONNECT ", 0) == 0) {
    std::string reply, after;
    ok = readHead(gateway, reply, after) && sendAll(client, reply.data(), reply.size()) &&
         sendAll(client, after.data(), after.size());
  }
  if (ok) pump(client, gateway, pipes);
  ::close(gateway);
}

void worker(int listener) {
  int pipes[2][2];
  for (auto& p : pipes) {
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) std::exit(1);
    fcntl(p[1], F_SETPIPE_SZ, kPipeBytes);
  }
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve(client, pipes);
    ::close(client);
    // A tunnel that ended on an error may leave bytes in a pipe: start clean.
    for (auto& p : pipes) {
      char sink[65536];
      while (::read(p[0], sink, sizeof sink) > 0) {
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 64;
  std::string tokenFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--gateway-port")
      gatewayPort = std::atoi(argv[i + 1]);
    else if (a == "--token")
      tokenFile = argv[i + 1];
    else if (a == "--threads")
      threads = std::atoi(argv[i + 1]);
  }
  if (gatewayPort == 0 || tokenFile.empty()) {
    std::fprintf(stderr, "usage: korvel-bench-hop --gateway-port PORT --token FILE [--threads N]\n");
    return 2;
  }
  std::ifstream in(tokenFile);
  std::getline(in, token);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening %d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(worker, listener);
  for (auto& t : pool) t.join();
}
