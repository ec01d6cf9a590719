// The accept loops: one loop accepts at a time, the first that is not busy
// moving bytes, and a busy one passes accepting on; a loop with clearly more
// connections passes a new one on; and a closed listener ends the accept
// wait of every loop, resting or not, so the port is closed for good.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.hpp"
#include "net/listener.hpp"
#include "relay/relay.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;

using korvel::unit::connectTo;

// The first line of the relay's answer to an origin-form request, which it
// refuses without reading the token or dialling the gateway.
std::string firstLineOfAnswer(unsigned short port) {
  int fd = connectTo(port);
  if (fd < 0) return "connect failed";
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[512];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // closed, or the 5 s read limit
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

// Holds a loop's thread in a handler from construction until release() or
// destruction, 10 s at most.
class Held {
 public:
  explicit Held(asio::io_context& loop) : state_(std::make_shared<State>()) {
    state_->released = state_->release.get_future().share();
    asio::post(loop, [state = state_] {
      state->holding.set_value();
      state->released.wait_for(10s);
    });
    holding_ = state_->holding.get_future().wait_for(5s) == std::future_status::ready;
  }
  ~Held() { release(); }
  bool holding() const { return holding_; }
  void release() {
    if (state_) state_->release.set_value();
    state_.reset();
  }

 private:
  struct State {
    std::promise<void> holding, release;
    std::shared_future<void> released;
  };
  std::shared_ptr<State> state_;
  bool holding_ = false;
};

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = newRelay("http://127.0.0.1:9", "/nonexistent/token", logger);
    ASSERT_TRUE(made);
    r.emplace(std::move(*made));
    auto opened = net::listen(loops.first(), "127.0.0.1:0", clientKeepAlive);
    ASSERT_TRUE(opened);
    listener.emplace(std::move(*opened));
    port = listener->local_endpoint().port();
    asio::co_spawn(loops.first(), r->serve(*listener, loops),
                   [this](std::exception_ptr, Status s) { outcome.set_value(std::move(s)); });
    running = std::thread([this] { loops.run(); });
  }
  // Expects a connection made now to be answered only once `hold` is
  // released: 300 ms without an answer first, then the relay's refusal.
  void expectAnsweredOnlyAfter(Held& hold) {
    auto answer = std::async(std::launch::async, [this] { return firstLineOfAnswer(port); });
    EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
    hold.release();
    EXPECT_EQ(answer.get(), "HTTP/1.1 400 Bad Request");
  }
  // Closes the listener as its owner would, on the first loop, and expects
  // serve to end cleanly with the port closed: while any loop's copy of the
  // listening descriptor were open, the port would still take connections.
  void closeAndExpectTheEnd() {
    asio::post(loops.first(), [this] { listener->close(); });
    auto ended = outcome.get_future();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(ended.get());
    int fd = connectTo(port);
    EXPECT_EQ(fd, -1);
    if (fd >= 0) ::close(fd);
  }
  void TearDown() override {
    loops.stop();
    if (running.joinable()) running.join();
  }

  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  log::Logger logger{devNull};
  std::optional<relay> r;
  net::EventLoops loops{2};
  std::optional<net::tcp::acceptor> listener;
  unsigned short port = 0;
  std::promise<Status> outcome;
  std::thread running;
};

// Runs noteBusy on loop i's thread: marks it busy moving bytes for an hour,
// or, with 0, no longer busy.
void markBusy(net::EventLoops& loops, std::size_t i, std::chrono::hours lasting) {
  std::promise<void> marked;
  asio::post(loops.at(i), [&] {
    net::EventLoops::noteBusy(lasting);
    marked.set_value();
  });
  marked.get_future().wait();
}

// One loop accepts at a time, the first that is not busy moving bytes; the
// other does not even wait on the socket, so it is not woken for nothing.
TEST_F(Serve, TheFirstLoopNotBusyAcceptsAlone) {
  {
    Held hold(loops.at(1));
    ASSERT_TRUE(hold.holding());
    EXPECT_EQ(firstLineOfAnswer(port), "HTTP/1.1 400 Bad Request");  // loop 0's
  }
  {
    Held hold(loops.at(0));
    ASSERT_TRUE(hold.holding());
    // Loop 1 does not accept, so the connection waits for loop 0.
    expectAnsweredOnlyAfter(hold);
  }
}

// A loop busy moving bytes passes accepting to one that is not: the first
// connection after the mark still reaches it and moves to loop 1, which
// accepts from then on; once the mark is gone, loop 1 passes accepting back.
TEST_F(Serve, ALoopBusyMovingBytesPassesAcceptingOn) {
  markBusy(loops, 0, 1h);
  EXPECT_EQ(firstLineOfAnswer(port), "HTTP/1.1 400 Bad Request");
  {
    Held hold(loops.at(0));
    ASSERT_TRUE(hold.holding());
    EXPECT_EQ(firstLineOfAnswer(port), "HTTP/1.1 400 Bad Request");  // loop 1's
  }
  markBusy(loops, 0, 0h);
  EXPECT_EQ(firstLineOfAnswer(port), "HTTP/1.1 400 Bad Request");  // loop 1's, which passes back
  Held hold(loops.at(1));
  ASSERT_TRUE(hold.holding());
  EXPECT_EQ(firstLineOfAnswer(port), "HTTP/1.1 400 Bad Request");  // loop 0's
}

// Loop 0 holds two connections more than loop 1, whose thread is held: loop
// 0 accepts, and the connection moves to loop 1, so it is answered only
// once loop 1 runs again.
TEST_F(Serve, AConnectionMovesToALoopWithFewer) {
  std::vector<net::EventLoops::Lease> held;
  for (int i = 0; i < 2; ++i) held.push_back(loops.place(loops.at(0)));
  Held hold(loops.at(1));
  ASSERT_TRUE(hold.holding());
  // Had it stayed on loop 0, the answer would come at once.
  expectAnsweredOnlyAfter(hold);
}

// Closing the listener ends serve whichever loop accepts: loop 0 in its
// accept, or loop 0 resting while loop 1 accepts.
TEST_F(Serve, AClosedListenerEndsEveryLoopsAcceptWait) {
  EXPECT_EQ(firstLineOfAnswer(port), "HTTP/1.1 400 Bad Request");
  closeAndExpectTheEnd();
}

TEST_F(Serve, AClosedListenerEndsServeWhileTheFirstLoopRests) {
  markBusy(loops, 0, 1h);
  EXPECT_EQ(firstLineOfAnswer(port), "HTTP/1.1 400 Bad Request");  // loop 0 passes accepting on
  closeAndExpectTheEnd();
}

}  // namespace
}  // namespace korvel
