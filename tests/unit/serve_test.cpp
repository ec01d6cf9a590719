// The accept loop: the first loop accepts, the others too while it is busy
// moving bytes, and each connection is started on the loop that placement
// chooses (fewer connections among loops about as
// loaded, though the accepting loop keeps a connection unless another holds
// two fewer; else the less loaded); a closed listener ends serve, every
// loop stops accepting, and the port is closed for good.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "give_turn.hpp"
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
  // serve to end cleanly with the port closed.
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

// Leases on loop 0 until it holds n more connections than loop 1 (a
// placement rule that never gives loop 0 that many ends it short, after a
// thousand tries, and the caller's check fails).
std::vector<net::EventLoops::Lease> loadLoopZero(net::EventLoops& loops, int n) {
  std::vector<net::EventLoops::Lease> kept;
  for (int tries = 0; static_cast<int>(kept.size()) < n && tries < 1000; ++tries) {
    net::EventLoops::Lease l = loops.place();
    if (&l.loop() == &loops.at(0)) kept.push_back(std::move(l));
  }
  return kept;
}

// Gives one turn on `loop`, as a transfer that keeps finding data
// does; `given` is set once it has resumed.
unit::Started giveOneTurn(net::Loop& loop, std::promise<void>& given) {
  co_await unit::GiveTurn{loop};
  given.set_value();
}

// Loop 1 accepts only while loop 0 is busy moving bytes. With loop 0's
// thread held and no turn given on it, a connection waits for loop 0; once
// a transfer of loop 0 has given its turn, loop 1 accepts the next on its
// own descriptor of the socket and keeps it, so it is answered although
// loop 0 is held.
TEST_F(Serve, AnotherLoopAcceptsWhileTheFirstIsBusy) {
  {
    Held hold(loops.at(0));
    ASSERT_TRUE(hold.holding());
    expectAnsweredOnlyAfter(hold);
  }
  std::promise<void> given;
  asio::post(loops.at(0), [&] { giveOneTurn(loops.at(0), given); });
  ASSERT_EQ(given.get_future().wait_for(5s), std::future_status::ready);
  Held hold(loops.at(0));
  ASSERT_TRUE(hold.holding());
  auto answer = std::async(std::launch::async, [this] { return firstLineOfAnswer(port); });
  ASSERT_EQ(answer.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(answer.get(), "HTTP/1.1 400 Bad Request");
}

// Loop 0 holds two connections more than loop 1, whose thread is held: the
// connection goes to loop 1, so it is answered only once loop 1 runs again.
TEST_F(Serve, AConnectionGoesToTheLoopWithFewer) {
  auto held = loadLoopZero(loops, 2);
  ASSERT_EQ(held.size(), 2u);
  Held hold(loops.at(1));
  ASSERT_TRUE(hold.holding());
  // Had it stayed on loop 0, the answer would come at once.
  expectAnsweredOnlyAfter(hold);
}

// Loop 1 used most of a core lately (as the test's clocks say) for a
// connection it still holds from before, so a new connection goes to loop 0
// although loop 0 holds more connections: with loop 0's thread held it
// waits, where on loop 1 it would be answered at once after loop 0 accepted
// it.
TEST_F(Serve, AConnectionAvoidsALoopThatWasBusy) {
  // Loop 1's connection comes first, while both loops are idle; the ones
  // that put it there end.
  std::optional<net::EventLoops::Lease> old;
  {
    std::vector<net::EventLoops::Lease> first;
    for (int tries = 0; !old && tries < 1000; ++tries) {
      net::EventLoops::Lease l = loops.place();
      if (&l.loop() == &loops.at(1))
        old.emplace(std::move(l));
      else
        first.push_back(std::move(l));
    }
  }
  ASSERT_TRUE(old);
  struct Clocks {
    std::chrono::nanoseconds now{1s};
    std::chrono::nanoseconds cpu1{0};
  };
  auto clocks = std::make_shared<Clocks>();
  // Every reading is 10 ms later, loop 1 having used 9 of them.
  loops.setLoadClock({[clocks] { return clocks->now += 10ms; },
                      [clocks](std::size_t i) {
                        if (i == 1) clocks->cpu1 += 9ms;
                        return i == 1 ? clocks->cpu1 : 0ns;
                      }});
  std::vector<net::EventLoops::Lease> held;
  for (int i = 0; i < 3; ++i) held.push_back(loops.place());
  for (auto& l : held) ASSERT_EQ(&l.loop(), &loops.at(0));
  Held hold(loops.at(0));
  ASSERT_TRUE(hold.holding());
  expectAnsweredOnlyAfter(hold);
}

TEST_F(Serve, AClosedListenerEndsServe) {
  EXPECT_EQ(firstLineOfAnswer(port), "HTTP/1.1 400 Bad Request");
  closeAndExpectTheEnd();
}

// The accept wait ends too when no connection ever came.
TEST_F(Serve, AClosedListenerEndsServeBeforeAnyConnection) { closeAndExpectTheEnd(); }

}  // namespace
}  // namespace korvel
