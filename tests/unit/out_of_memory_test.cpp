// The memory policy under a failing allocation: the process writes its one
// ERROR line and exits 1, from whichever thread ran out, in the middle of
// real connections, and never crashes or goes on with half-built state.
//
// The hook: this test program replaces the global operator new (every form
// but the aligned ones, which it leaves whole to the library, new and delete
// alike) with one that fails on demand, after a given number of further
// allocations, exactly as the system's would (the new-handler first,
// bad_alloc without one).
#include "relay/out_of_memory.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "loopback_client.hpp"
#include "net/listener.hpp"
#include "relay/relay.hpp"

namespace {

// Allocations left before one fails; negative: none fails.
std::atomic<long> allocationsLeft{-1};

void* allocate(std::size_t n) {
  for (;;) {
    const bool fail = allocationsLeft.load(std::memory_order_relaxed) >= 0 &&
                      allocationsLeft.fetch_sub(1, std::memory_order_relaxed) == 0;
    if (!fail) {
      if (void* p = std::malloc(n ? n : 1)) return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace korvel {
namespace {

constexpr const char* kLine = R"("level":"ERROR","msg":"out of memory","err":"cannot allocate memory")";

TEST(OutOfMemoryDeathTest, TheFirstFailedAllocationLogsAndExitsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::Logger logger(STDERR_FILENO);
        exitWhenOutOfMemory(logger);
        allocationsLeft = 0;
        std::string* s = new std::string(100, 'x');
        std::fprintf(stderr, "went on with %zu bytes\n", s->size());
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), kLine);
}

using korvel::unit::connectTo;

std::string readSome(int fd) {
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A gateway that answers every CONNECT with 200 and echoes the tunnel.
void echoGateway(int listenFd) {
  for (;;) {
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::thread([c] {
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        std::string more = readSome(c);
        if (more.empty()) break;
        head += more;
      }
      const std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
      ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
      for (std::string got; !(got = readSome(c)).empty();) ::send(c, got.data(), got.size(), MSG_NOSIGNAL);
      ::close(c);
    }).detach();
  }
}

// One tunnel through the relay: CONNECT, its 200, and an echo of "ping".
bool tunnelOnce(unsigned short port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  const std::string request = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    std::string more = readSome(fd);
    if (more.empty()) break;
    got += more;
  }
  ::send(fd, "ping", 4, MSG_NOSIGNAL);
  while (got.size() < std::string("HTTP/1.1 200 Connection Established\r\n\r\nping").size()) {
    std::string more = readSome(fd);
    if (more.empty()) break;
    got += more;
  }
  ::close(fd);
  return got == "HTTP/1.1 200 Connection Established\r\n\r\nping";
}

// A whole relay in this process (two event loops, a token file, a gateway),
// one tunnel through it to warm it up, then a failure armed to strike after
// `after` more allocations while tunnels keep going: whatever allocation
// it hits, on whichever thread, the process says so and exits 1.
void runRelayUntilAllocationFails(long after, const std::string& tokenPath) {
  int gw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(gw, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(gw, 64);
  socklen_t len = sizeof addr;
  ::getsockname(gw, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread(echoGateway, gw).detach();

  log::Logger logger(STDERR_FILENO);
  exitWhenOutOfMemory(logger);
  auto made = newRelay("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), tokenPath, logger);
  if (!made) std::exit(3);
  relay r = std::move(*made);
  net::EventLoops loops(2);
  auto listener = net::listen(loops.first(), "127.0.0.1:0", clientKeepAlive);
  if (!listener) std::exit(3);
  const unsigned short port = listener->local_endpoint().port();
  asio::co_spawn(loops.first(), r.serve(*listener, loops), asio::detached);
  std::thread([&loops] { loops.run(); }).detach();

  if (!tunnelOnce(port)) std::exit(4);
  allocationsLeft = after;
  for (int i = 0; i < 200; ++i) {
    if (!tunnelOnce(port)) std::exit(5);  // a tunnel that failed without the process ending
  }
  std::exit(6);  // the failure never struck
}

TEST(OutOfMemoryDeathTest, AnyAllocationOfAConnectionEndsTheProcessCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Not a file in /tmp: a death test's child runs this body again, up to
  // its statement, and ends with the process, so a file made here would be
  // left behind by every child. A memory file goes with its process.
  const int tf = ::memfd_create("korvel-oom-token", 0);
  ASSERT_GE(tf, 0);
  ASSERT_EQ(::write(tf, "secret\n", 7), 7);
  const std::string tokenPath = "/proc/self/fd/" + std::to_string(tf);
  for (long after : {0L, 1L, 2L, 3L, 5L, 8L, 13L, 21L, 34L, 55L, 89L, 144L}) {
    SCOPED_TRACE("failing after " + std::to_string(after) + " allocations");
    EXPECT_EXIT(runRelayUntilAllocationFails(after, tokenPath), ::testing::ExitedWithCode(1), kLine);
  }
  ::close(tf);
}

}  // namespace
}  // namespace korvel
