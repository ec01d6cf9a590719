#include "net/stream.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <string>

namespace korvel::net {

namespace {

class SslCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int code) const override {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(code), buf, sizeof buf);
    return buf;
  }
};

awaitable<std::error_code> waitFor(tcp::socket& socket, SslWant want, Deadline* deadline) {
  const auto what = want == SslWant::read ? tcp::socket::wait_read : tcp::socket::wait_write;
  if (!deadline) {
    auto [ec] = co_await socket.async_wait(what, nothrow);
    co_return ec;
  }
  if (deadline->expired()) co_return asio::error::operation_aborted;
  auto [ec] = co_await socket.async_wait(what, deadline->bind(nothrow));
  co_return ec;
}

}  // namespace

SslWant sslWant(SSL* ssl, int ret, std::error_code& ec) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      return SslWant::read;
    case SSL_ERROR_WANT_WRITE:
      return SslWant::write;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      return SslWant::eof;
    case SSL_ERROR_SYSCALL:
      if (errno != 0) {
        ec = std::error_code(errno, std::system_category());
      } else {
        ec = asio::error::eof;
        return SslWant::eof;
      }
      return SslWant::fail;
    default: {
      unsigned long e = ERR_get_error();
      ec = std::error_code(static_cast<int>(e ? e : 1), sslCategory());
      ERR_clear_error();
      return SslWant::fail;
    }
  }
}

const std::error_category& sslCategory() {
  static SslCategory category;
  return category;
}

// The descriptor is made non-blocking once, so the raw splice and OpenSSL
// calls never block the event loop. Asio's own operations only need that
// flag; setting it through Asio's user-level switch would cost one ioctl per
// call, and a dialled socket already has it from its connect.
void makeNonBlocking(tcp::socket& socket) {
  std::error_code ignored;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ignored);
}

Stream::Stream(tcp::socket socket) : socket_(std::move(socket)) { makeNonBlocking(socket_); }

Stream::Stream(tcp::socket socket, SslPtr ssl) : socket_(std::move(socket)), ssl_(std::move(ssl)) {
  makeNonBlocking(socket_);
}

void Stream::stop() {
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
  std::error_code ignored;
  socket_.cancel(ignored);
}

void Stream::stopReading() {
  ::shutdown(socket_.native_handle(), SHUT_RD);
  std::error_code ignored;
  socket_.cancel(ignored);
}

std::tuple<std::error_code, std::size_t> Stream::readNow(void* data, std::size_t size) {
  readWantsWrite_ = false;
  if (!ssl_) {
    // recv directly: Asio's synchronous read would wait in poll() on a socket
    // that is not non-blocking at its user level.
    for (;;) {
      ssize_t n = ::recv(socket_.native_handle(), data, size, MSG_DONTWAIT);
      if (n > 0) return {std::error_code{}, static_cast<std::size_t>(n)};
      if (n == 0) return {asio::error::eof, 0};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {asio::error::would_block, 0};
      return {std::error_code(errno, std::system_category()), 0};
    }
  }
  errno = 0;
  ERR_clear_error();
  int n = SSL_read(ssl_.get(), data, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
  if (n > 0) return {std::error_code{}, static_cast<std::size_t>(n)};
  std::error_code ec;
  SslWant want = sslWant(ssl_.get(), n, ec);
  if (want == SslWant::read || want == SslWant::write) {
    readWantsWrite_ = want == SslWant::write;
    return {asio::error::would_block, 0};
  }
  return {ec, 0};
}

awaitable<std::error_code> Stream::waitReady(Deadline* deadline) {
  co_return co_await waitFor(socket_, readWantsWrite_ ? SslWant::write : SslWant::read, deadline);
}

awaitable<std::tuple<std::error_code, std::size_t>> Stream::readSome(void* data, std::size_t size,
                                                                     Deadline* deadline) {
  if (!ssl_ && !deadline) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(data, size), nothrow);
    co_return std::tuple{ec, n};
  }
  if (!ssl_) {
    if (deadline->expired()) co_return std::tuple{asio::error::operation_aborted, std::size_t{0}};
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(data, size), deadline->bind(nothrow));
    co_return std::tuple{ec, n};
  }
  for (;;) {
    errno = 0;
    ERR_clear_error();
    int n = SSL_read(ssl_.get(), data, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
    if (n > 0) co_return std::tuple{std::error_code{}, static_cast<std::size_t>(n)};
    std::error_code ec;
    SslWant want = sslWant(ssl_.get(), n, ec);
    if (want == SslWant::eof || want == SslWant::fail) co_return std::tuple{ec, std::size_t{0}};
    if (auto wec = co_await waitFor(socket_, want, deadline)) co_return std::tuple{wec, std::size_t{0}};
  }
}

awaitable<std::error_code> Stream::writeAll(const void* data, std::size_t size) {
  if (!ssl_) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data, size), nothrow);
    co_return ec;
  }
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    errno = 0;
    ERR_clear_error();
    int n = SSL_write(ssl_.get(), p, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    std::error_code ec;
    SslWant want = sslWant(ssl_.get(), n, ec);
    if (want == SslWant::eof) co_return asio::error::broken_pipe;
    if (want == SslWant::fail) co_return ec;
    if (auto wec = co_await waitFor(socket_, want, nullptr)) co_return wec;
  }
  co_return std::error_code{};
}

awaitable<std::error_code> Stream::writeAll(std::span<const asio::const_buffer> buffers) {
  if (!ssl_) {
    auto [ec, n] = co_await asio::async_write(socket_, buffers, nothrow);
    co_return ec;
  }
  for (const auto& b : buffers) {
    if (auto ec = co_await writeAll(b.data(), b.size())) co_return ec;
  }
  co_return std::error_code{};
}

awaitable<std::error_code> tlsHandshake(tcp::socket& socket, SSL* ssl, Deadline& deadline) {
  for (;;) {
    errno = 0;
    ERR_clear_error();
    int r = SSL_connect(ssl);
    if (r == 1) co_return std::error_code{};
    std::error_code ec;
    SslWant want = sslWant(ssl, r, ec);
    if (want == SslWant::eof) co_return asio::error::eof;
    if (want == SslWant::fail) co_return ec;
    if (auto wec = co_await waitFor(socket, want, &deadline)) co_return wec;
  }
}

}  // namespace korvel::net
