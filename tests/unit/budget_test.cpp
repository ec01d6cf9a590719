// What an idle tunnel may cost, held to the figures measured for it: the
// frame each of its two directions keeps while it waits, and the state it
// keeps beside them. Each figure was measured on an optimised build
// (RelWithDebInfo and Release alike, GCC 12) and is written beside its
// check; a change that grows one fails here and has to say why, with the
// benchmark's idle row, in the figure it writes instead. Sanitizer builds
// lay frames out otherwise, and are not held to these.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstddef>
#include <iostream>

#include "net/loop.hpp"
#include "net/one_way.hpp"
#include "relay/connection.hpp"

namespace korvel::net {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__OPTIMIZE__)
constexpr bool kMeasuredBuild = false;
#else
constexpr bool kMeasuredBuild = true;
#endif

// A direction's frame, as the allocator is asked for it: 256 bytes, which
// jemalloc serves from its 256-byte size class. One byte more and every
// direction takes a block of 320, 0.125 KiB more per idle tunnel: so it was
// before the direction's state was gathered (264 bytes, RelWithDebInfo).
constexpr std::size_t kDirectionFrame = 256;

// The state a direction keeps in its frame besides its own bookkeeping:
// 72 bytes.
constexpr std::size_t kDirectionState = 72;

// A connection's own object (jemalloc's 448-byte class) and two of its
// parts: 424, 104 and 32 bytes. (408 before the connection kept its accept
// time for the metrics' answer histogram, 416 before it could hold an
// HTTP/2 stream's tunnel: the same size class.)
constexpr std::size_t kConnection = 424;
constexpr std::size_t kStream = 104;
constexpr std::size_t kReader = 32;

class Recorder final : public OneWayDone {
 public:
  void frameMade(std::size_t bytes) override { frame = bytes; }
  void oneWayDone(const CopyResult&) override { ended = true; }
  std::size_t frame = 0;
  bool ended = false;
};

tcp::socket end(Loop& loop, int fd) {
  tcp::socket s(loop);
  s.assign(tcp::v4(), fd);
  return s;
}

TEST(Budget, ADirectionsFrameStaysWithinItsFigure) {
  Loop loop;
  int source[2], destination[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, source), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, destination), 0);
  Stream from(end(loop, source[0])), to(end(loop, destination[0]));
  BufferedReader reader(from);
  Recorder done;
  // Nothing to read: the direction waits at once, as an idle one does.
  startOneWay(loop, reader, to, done);
  ASSERT_GT(done.frame, 0u);
  std::cout << "direction frame: " << done.frame << " bytes, state " << sizeof(DirectionState) << "\n";
  if (kMeasuredBuild) {
    EXPECT_LE(done.frame, kDirectionFrame);
    EXPECT_LE(sizeof(DirectionState), kDirectionState);
  }
  // Ends it: the source's end of data, then the half-close.
  ::close(source[1]);
  for (int i = 0; i < 100 && !done.ended; ++i) loop.run_one_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(done.ended);
  ::close(destination[1]);
}

// What one connection holds for its whole life (relay/connection.hpp), its
// two streams and their read-ahead among it.
TEST(Budget, AConnectionsStateStaysWithinItsFigure) {
  std::cout << "connection " << sizeof(Connection) << " bytes, stream " << sizeof(Stream) << ", reader "
            << sizeof(BufferedReader) << "\n";
  if (!kMeasuredBuild) GTEST_SKIP() << "figures are for optimised builds without sanitizers";
  EXPECT_LE(sizeof(Connection), kConnection);
  EXPECT_LE(sizeof(Stream), kStream);
  EXPECT_LE(sizeof(BufferedReader), kReader);
}

}  // namespace
}  // namespace korvel::net
