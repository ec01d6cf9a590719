// How the time of one dial is shared among the addresses of a family, and
// a dial whose connect is still in progress when connect returns.
#include "net/dialer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace korvel::net {
namespace {

using std::chrono::milliseconds;

TEST(AttemptDeadline, EqualShareOfWhatIsLeftWithAFloor) {
  struct Case {
    milliseconds left;
    std::size_t addresses;
    milliseconds share;
  };
  const Case cases[] = {
      {milliseconds(10'000), 1, milliseconds(10'000)},  // one address: all of it
      {milliseconds(10'000), 2, milliseconds(5'000)},   // the first of two: half
      {milliseconds(10'000), 4, milliseconds(2'500)},
      {milliseconds(10'000), 10, milliseconds(2'000)},  // a tenth is below the floor
      {milliseconds(1'500), 3, milliseconds(1'500)},    // the floor is more than is left
      {milliseconds(0), 2, milliseconds(0)},
  };
  const Clock::time_point now = Clock::now();
  for (const Case& c : cases) {
    EXPECT_EQ(attemptDeadline(now, now + c.left, c.addresses), now + c.share)
        << c.left.count() << " ms, " << c.addresses << " addresses";
  }
  EXPECT_EQ(attemptDeadline(now + milliseconds(5), now, 3), now);  // past the limit already
}

// A listener whose accept queue is full drops new handshakes, so a connect
// to it is still in progress when connect returns and the dial has to wait
// for it: it gives up at its time limit, or connects once the queue has
// room and the handshake is sent again, about a second later.
TEST(Dial, WaitsForAConnectStillInProgress) {
  using namespace std::chrono_literals;
  for (bool room : {false, true}) {
    SCOPED_TRACE(room);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);  // room for one connection waiting
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    asio::io_context io;
    Dialer dialer;
    dialer.timeout = room ? 5000ms : 400ms;
    std::optional<Result<tcp::socket>> got;
    // Room is made on the dial's own loop, so only once the dial waits: a
    // literal address needs no lookup, so the connect has gone out by then
    // and its handshake has been dropped.
    asio::steady_timer makeRoom(io, 200ms);
    if (room) {
      makeRoom.async_wait([listener](std::error_code) {
        int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken >= 0) ::close(taken);
      });
    }
    const auto start = Clock::now();
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          got.emplace(
              co_await dial(dialer, "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), Clock::now() + 10s));
        },
        asio::detached);
    io.run();  // ends with the dial: 400 ms, or the retried handshake
    const auto took = Clock::now() - start;
    ASSERT_TRUE(got.has_value());
    if (room) {
      EXPECT_TRUE(*got) << got->error().text;
      EXPECT_GE(took, 500ms);  // it waited for the handshake sent again
    } else {
      ASSERT_FALSE(*got);
      EXPECT_NE(got->error().text.find("i/o timeout"), std::string::npos) << got->error().text;
      EXPECT_GE(took, 350ms);
    }
    ::close(filler);
    ::close(listener);
  }
}

}  // namespace
}  // namespace korvel::net
