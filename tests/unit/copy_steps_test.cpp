// The non-blocking steps that move a tunnel's bytes, driven over socket pairs
// in one thread: every byte arrives once and in order, a limit is exact, an
// idle source says so (and holds no pipe), and a closed destination is an
// error value rather than a signal.
#include "net/copy_steps.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "net/asio.hpp"

namespace korvel::net {
namespace {

// Two connected non-blocking stream sockets, closed on the way out.
struct SocketPair {
  int near = -1;
  int far = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    near = fds[0];
    far = fds[1];
  }
  ~SocketPair() {
    if (near >= 0) close(near);
    if (far >= 0) close(far);
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

void drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    into.append(buf, static_cast<std::size_t>(n));
  }
}

// The two ways of moving bytes, behind one signature; each keeps its lease.
struct Way {
  const char* name;
  std::function<Step(int, int, std::uint64_t, CopyResult&)> step;
  std::function<bool()> idle;  // holds neither pipe nor buffer
};

std::vector<Way> ways(PipePool& pool, PipeLease& pipe, BufferLease& memory) {
  return {
      {"splice",
       [&](int in, int out, std::uint64_t limit, CopyResult& r) {
         return spliceStep(pool, in, out, limit, pipe, r);
       },
       [&] { return !pipe.pipe() && pipe.held == 0; }},
      {"buffer",
       [&](int in, int out, std::uint64_t limit, CopyResult& r) {
         return bufferStep(in, out, limit, memory, r);
       },
       [&] { return !memory.buf && memory.held == 0; }},
  };
}

TEST(CopySteps, MoveEveryByteInOrderUntilTheSourceEnds) {
  PipePool pool;
  PipeLease pipe;
  BufferLease memory;
  for (const Way& way : ways(pool, pipe, memory)) {
    SCOPED_TRACE(way.name);
    SocketPair source, destination;
    const std::string sent = pattern(3 * 1024 * 1024 + 17);
    std::string received;
    CopyResult result;

    // Nothing written yet: the step waits, holding nothing.
    EXPECT_EQ(way.step(source.far, destination.near, kUnlimited, result), Step::waitRead);
    EXPECT_TRUE(way.idle());

    std::size_t written = 0;
    Step step = Step::more;
    for (int i = 0; i < 1'000'000 && step != Step::done; ++i) {
      if (written < sent.size()) {
        ssize_t n = send(source.near, sent.data() + written,
                         std::min<std::size_t>(sent.size() - written, 100'000), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (written == sent.size()) shutdown(source.near, SHUT_WR);
      }
      step = way.step(source.far, destination.near, kUnlimited, result);
      drain(destination.far, received);
    }
    ASSERT_EQ(step, Step::done);
    EXPECT_EQ(result.readError, asio::error::eof);
    EXPECT_FALSE(result.writeError);
    EXPECT_EQ(result.bytes, sent.size());
    EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes";
  }
}

TEST(CopySteps, StopExactlyAtALimit) {
  PipePool pool;
  PipeLease pipe;
  BufferLease memory;
  for (const Way& way : ways(pool, pipe, memory)) {
    SCOPED_TRACE(way.name);
    SocketPair source, destination;
    const std::string sent = pattern(5000);
    ASSERT_EQ(send(source.near, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    CopyResult result;
    std::string received;
    Step step = Step::more;
    for (int i = 0; i < 1000 && step != Step::done; ++i) {
      step = way.step(source.far, destination.near, 1000, result);
      drain(destination.far, received);
    }
    ASSERT_EQ(step, Step::done);
    EXPECT_FALSE(result.readError);
    EXPECT_EQ(result.bytes, 1000u);
    EXPECT_EQ(received, sent.substr(0, 1000));
    // The rest is still unread at the source.
    std::string rest;
    drain(source.far, rest);
    EXPECT_EQ(rest, sent.substr(1000));
  }
}

TEST(CopySteps, SendWaitsWhenTheDestinationIsFullAndResumesWhereItStopped) {
  SocketPair destination;
  const std::string sent = pattern(4 * 1024 * 1024);
  const char* data = sent.data();
  std::size_t left = sent.size();
  CopyResult result;
  ASSERT_EQ(sendStep(destination.near, data, left, result), Step::waitWrite);
  EXPECT_GT(left, 0u);
  EXPECT_EQ(data, sent.data() + (sent.size() - left));
  std::string received;
  for (int i = 0; i < 100'000 && left > 0; ++i) {
    drain(destination.far, received);
    Step step = sendStep(destination.near, data, left, result);
    ASSERT_TRUE(step == Step::more || step == Step::waitWrite);
  }
  drain(destination.far, received);
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(received == sent);
}

TEST(CopySteps, AClosedDestinationIsAnErrorNotASignal) {
  // This test process keeps SIGPIPE's default action, so a write that raised
  // it would end the run here. (splice(2) into a closed socket does raise it,
  // which is why the relay ignores SIGPIPE as a whole.)
  SocketPair source, destination;
  close(destination.far);
  destination.far = -1;
  ASSERT_EQ(send(source.near, "hello", 5, MSG_NOSIGNAL), 5);
  BufferLease memory;
  CopyResult result;
  Step step = Step::more;
  for (int i = 0; i < 10 && step != Step::done; ++i) {
    step = bufferStep(source.far, destination.near, kUnlimited, memory, result);
  }
  ASSERT_EQ(step, Step::done);
  EXPECT_EQ(result.writeError, std::error_code(EPIPE, std::system_category()));
  EXPECT_EQ(result.bytes, 0u);
}

}  // namespace
}  // namespace korvel::net
