#include "net/accept.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::net {

namespace {

// Puts an accepted descriptor on the loop that serves it.
Accepted onLoop(int fd, EventLoops::Lease place, tcp protocol) {
  Accepted out;
  std::error_code ec;
  out.socket.emplace(place.loop());
  out.socket->assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    out.socket.reset();
    return out;
  }
  out.place = std::move(place);
  return out;
}

}  // namespace

awaitable<Accepted> acceptNext(tcp::acceptor& listener, EventLoops& loops, asio::io_context& here,
                               tcp protocol) {
  const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) co_return onLoop(fd, loops.place(here), protocol);
  if (errno != EAGAIN && errno != EWOULDBLOCK) {
    co_return Accepted{std::error_code(errno, std::system_category()), {}, {}};
  }
  // A socket Asio accepts lacks the close-on-exec flag; the relay starts
  // no other program, so that costs nothing.
  tcp::socket client(here);
  auto [ec] = co_await listener.async_accept(client, nothrow);
  if (ec) co_return Accepted{ec, {}, {}};
  EventLoops::Lease place = loops.place(here);
  if (&place.loop() == &here) co_return Accepted{{}, std::move(client), std::move(place)};
  std::error_code released;
  const int moving = client.release(released);
  if (released) co_return Accepted{};
  co_return onLoop(moving, std::move(place), protocol);
}

}  // namespace korvel::net
