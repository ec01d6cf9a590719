/*
 * Feeds the socket activation and service notification code through the process environment and
 * checks the listener result or error text, and the datagram that arrives. The variables are
 * shared by the whole process, so the tests rely on the calls removing what they set. One
 * table-driven test covers activation. Two more send to a socket bound by the test itself and to
 * names that must be refused.
 */
#include "net/activation.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "net/service_notify.hpp"

namespace korvel::net {
namespace {

const KeepAlive keepAlive{std::chrono::seconds(15), std::chrono::seconds(15), 9};

// The variables are taken out of the environment whatever they hold, so that
// nothing the relay starts inherits them. Only cases that never look at
// descriptor 3 run in this process; the end-to-end tests pass real sockets.
TEST(ActivatedListener, TakesTheVariablesInEveryCase) {
  struct Case {
    const char* pid;
    const char* fds;
    std::string err;  // empty: not activated
  };
  // Only a LISTEN_PID equal to this process lets LISTEN_FDS be judged, so the last two cases need
  // the real pid.
  const std::string ours = std::to_string(getpid());
  const Case cases[] = {
      {nullptr, "1", ""},
      {"1", "1", ""},  // addressed to another process
      {"12x", "1", "socket activation: invalid LISTEN_PID \"12x\""},
      {"", "1", "socket activation: invalid LISTEN_PID \"\""},
      {ours.c_str(), "0",
       "socket activation: LISTEN_FDS is \"0\"; the relay takes exactly one listening socket"},
      {ours.c_str(), nullptr,
       "socket activation: LISTEN_FDS is \"\"; the relay takes exactly one listening socket"},
  };
  asio::io_context ctx;
  for (const Case& c : cases) {
    std::string label = std::string(c.pid ? c.pid : "(unset)") + "/" + (c.fds ? c.fds : "(unset)");
    // A null leaves the variable unset, which holds only because the previous round's call removed
    // it.
    if (c.pid) setenv("LISTEN_PID", c.pid, 1);
    if (c.fds) setenv("LISTEN_FDS", c.fds, 1);
    setenv("LISTEN_FDNAMES", "relay", 1);
    auto got = activatedListener(ctx, keepAlive);
    if (c.err.empty()) {
      // error() is read only when the assertion fails; on a good result it would throw.
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().text;
      EXPECT_FALSE(got->has_value()) << label;
    } else {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error().text, c.err) << label;
    }
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
      EXPECT_EQ(std::getenv(name), nullptr) << label << ": " << name << " left set";
    }
  }
}

TEST(ServiceNotify, SendsOneDatagramAndForgetsTheSocket) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const std::string name = "korvel-notify-unit-" + std::to_string(getpid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name starts at the second byte: the zero left in sun_path[0] marks an abstract address,
  // which leaves no file to delete.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // An abstract name is as long as the given length says, so passing sizeof addr would bind a
  // different name, padded with zeros.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), offsetof(sockaddr_un, sun_path) + 1 + name.size()),
            0);

  // The leading @ stands for that zero byte, which an environment variable cannot hold.
  setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
  ASSERT_TRUE(notifyServiceManager("READY=1\nSTATUS=up").ok());
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  char buf[64];
  // Without MSG_DONTWAIT a datagram that never came would hang the test; here it gives -1 and an
  // empty string.
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "READY=1\nSTATUS=up");
  // Told once: a second call finds nothing to notify.
  EXPECT_TRUE(notifyServiceManager("READY=1").ok());
  EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), -1);
  close(fd);
}

TEST(ServiceNotify, RejectsNamesItCannotReach) {
  struct Case {
    std::string path, err;
  };
  // With the slash this is one byte longer than sun_path: 109 against 108 on Linux.
  const std::string tooLong = "/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x');
  const Case cases[] = {
      {"relative/notify", "NOTIFY_SOCKET: not an absolute path or abstract name: relative/notify"},
      {tooLong, "NOTIFY_SOCKET: name too long: " + tooLong},
      {"/nonexistent/korvel/notify", "sendto /nonexistent/korvel/notify: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = notifySocket(c.path, "READY=1");
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().text, c.err);
  }
}

}  // namespace
}  // namespace korvel::net
