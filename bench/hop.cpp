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
// With --ca it dials the gateway over TLS instead, resuming the last session,
// and moves bytes through OpenSSL with poll, send and recv.
//
//   korvel-bench-hop --gateway-port PORT --token FILE [--ca FILE] [--threads N]
//   prints "listening PORT" once it accepts connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kPipeBytes = 1 << 18;

int gatewayPort = 0;
std::string token;
SSL_CTX* tlsContext = nullptr;  // set when the gateway speaks TLS

// The newest session from the gateway, offered by the next connection.
std::mutex sessionLock;
SSL_SESSION* lastSession = nullptr;

int keepSession(SSL*, SSL_SESSION* session) {
  std::lock_guard lock(sessionLock);
  if (lastSession) SSL_SESSION_free(lastSession);
  lastSession = session;
  return 1;  // we keep the reference
}

SSL_SESSION* takeSession() {
  std::lock_guard lock(sessionLock);
  if (lastSession) SSL_SESSION_up_ref(lastSession);
  return lastSession;
}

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

// Reads with read(buffer, size) until the blank line that ends a head; rest
// keeps what came after.
template <class Read>
bool readHeadWith(Read read, std::string& head, std::string& rest) {
  char buf[8192];
  std::string got;
  for (;;) {
    long n = read(buf, static_cast<int>(sizeof buf));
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

bool readHead(int fd, std::string& head, std::string& rest) {
  return readHeadWith(
      [fd](char* b, int n) { return static_cast<long>(::recv(fd, b, static_cast<std::size_t>(n), 0)); }, head,
      rest);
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
      ssize_t n =
          splice(w.from, nullptr, w.pipeWrite, nullptr, kPipeBytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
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

// Both directions through one TLS session, without blocking: a pass moves
// what it can each way, and poll waits when a pass moved nothing.
void pumpTls(int client, int gateway, SSL* ssl) {
  fcntl(client, F_SETFL, O_NONBLOCK);
  fcntl(gateway, F_SETFL, O_NONBLOCK);
  static thread_local char down[1 << 16], up[1 << 16];
  std::size_t downLen = 0, downOff = 0, upLen = 0, upOff = 0;
  bool gatewayEnded = false, clientEnded = false;
  auto want = [&](int r, short& events) {
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ)
      events |= POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE)
      events |= POLLOUT;
    else
      return false;
    return true;
  };
  for (;;) {
    bool moved = false;
    short gatewayEvents = 0, clientEvents = 0;
    if (downOff == downLen && !gatewayEnded) {
      int n = SSL_read(ssl, down, sizeof down);
      if (n > 0) {
        downLen = static_cast<std::size_t>(n);
        downOff = 0;
        moved = true;
      } else if (!want(n, gatewayEvents)) {
        gatewayEnded = true;
      }
    }
    if (downOff < downLen) {
      ssize_t m = ::send(client, down + downOff, downLen - downOff, MSG_NOSIGNAL);
      if (m > 0) {
        downOff += static_cast<std::size_t>(m);
        moved = true;
      } else if (errno == EAGAIN) {
        clientEvents |= POLLOUT;
      } else {
        return;
      }
    }
    if (gatewayEnded && downOff == downLen) return;  // TLS has no half-close
    if (upOff == upLen && !clientEnded) {
      ssize_t n = ::recv(client, up, sizeof up, 0);
      if (n > 0) {
        upLen = static_cast<std::size_t>(n);
        upOff = 0;
        moved = true;
      } else if (n == 0) {
        clientEnded = true;
        SSL_shutdown(ssl);  // close_notify: the gateway's end of data
      } else if (errno == EAGAIN) {
        clientEvents |= POLLIN;
      } else {
        return;
      }
    }
    if (upOff < upLen) {
      int m = SSL_write(ssl, up + upOff, static_cast<int>(upLen - upOff));
      if (m > 0) {
        upOff += static_cast<std::size_t>(m);
        moved = true;
      } else if (!want(m, gatewayEvents)) {
        return;
      }
    }
    if (moved) continue;
    pollfd fds[2] = {{gateway, gatewayEvents, 0}, {client, clientEvents, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
  }
}

bool readTlsHead(SSL* ssl, std::string& head, std::string& rest) {
  return readHeadWith([ssl](char* b, int n) { return static_cast<long>(SSL_read(ssl, b, n)); }, head, rest);
}

void serveTls(int client, int gateway, const std::string& out, bool tunnel) {
  SSL* ssl = SSL_new(tlsContext);
  SSL_set_fd(ssl, gateway);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  if (SSL_SESSION* session = takeSession()) {
    SSL_set_session(ssl, session);
    SSL_SESSION_free(session);
  }
  bool ok = SSL_connect(ssl) == 1 && SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0;
  if (ok && tunnel) {
    std::string reply, after;
    ok = readTlsHead(ssl, reply, after) && sendAll(client, reply.data(), reply.size()) &&
         sendAll(client, after.data(), after.size());
  }
  if (ok) pumpTls(client, gateway, ssl);
  SSL_free(ssl);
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
  const bool tunnel = head.rfind("CONNECT ", 0) == 0;
  if (tlsContext) {
    serveTls(client, gateway, out, tunnel);
    ::close(gateway);
    return;
  }
  bool ok = sendAll(gateway, out.data(), out.size());
  if (ok && tunnel) {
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
  // splice(2) into a socket whose peer has gone raises SIGPIPE, which would
  // end the hop in the middle of a benchmark; the error is enough.
  std::signal(SIGPIPE, SIG_IGN);
  int threads = 64;
  std::string tokenFile, caFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--gateway-port")
      gatewayPort = std::atoi(argv[i + 1]);
    else if (a == "--token")
      tokenFile = argv[i + 1];
    else if (a == "--ca")
      caFile = argv[i + 1];
    else if (a == "--threads")
      threads = std::atoi(argv[i + 1]);
  }
  if (gatewayPort == 0 || tokenFile.empty()) {
    std::fprintf(stderr,
                 "usage: korvel-bench-hop --gateway-port PORT --token FILE [--ca FILE] [--threads N]\n");
    return 2;
  }
  std::ifstream in(tokenFile);
  std::getline(in, token);
  if (!caFile.empty()) {
    // The same record settings as the relay: every record at hand in one read.
    tlsContext = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(tlsContext, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(tlsContext, caFile.c_str(), nullptr) != 1) {
      std::fprintf(stderr, "cannot load %s\n", caFile.c_str());
      return 1;
    }
    SSL_CTX_set_read_ahead(tlsContext, 1);
    SSL_CTX_set_default_read_buffer_len(tlsContext, 64 * 1024);
    SSL_CTX_set_session_cache_mode(tlsContext, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(tlsContext, keepSession);
  }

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
