#include "net/stream.hpp"

#include <sys/socket.h>

#include "net/buffered_reader.hpp"
#include "net/tls_io.hpp"

namespace korvel::net {

namespace {

// Waits for the readiness a TLS call asked for.
awaitable<std::error_code> waitFor(tcp::socket& socket, TlsIo::Status want, Deadline* deadline) {
  const auto what = want == TlsIo::wantWrite ? tcp::socket::wait_write : tcp::socket::wait_read;
  if (!deadline) {
    auto [ec] = co_await socket.async_wait(what, nothrow);
    co_return ec;
  }
  if (deadline->expired()) co_return asio::error::operation_aborted;
  auto [ec] = co_await socket.async_wait(what, deadline->bind(nothrow));
  co_return ec;
}

}  // namespace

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
  ::shutdown(socket_.native_handle(), resetOnClose_ ? SHUT_RD : SHUT_RDWR);
  std::error_code ignored;
  socket_.cancel(ignored);
}

void Stream::abort() {
  resetOnClose();
  stopReading();
}

void Stream::lingerIfResetting() {
  if (!resetOnClose_ || !socket_.is_open()) return;
  const linger reset{1, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

void Stream::stopReading() {
  ::shutdown(socket_.native_handle(), SHUT_RD);
  std::error_code ignored;
  socket_.cancel(ignored);
}

void Stream::endSending() {
  if (!ssl_) ::shutdown(socket_.native_handle(), SHUT_WR);
  sendingEnded_ = true;
}

std::tuple<std::error_code, std::size_t> Stream::readNow(void* data, std::size_t size) {
  const TlsIo r = readAtHand(socket_.native_handle(), ssl_.get(), data, size);
  readWantsWrite_ = r.status == TlsIo::wantWrite;
  if (r.waits()) return {asio::error::would_block, 0};
  return {r.error, r.bytes};
}

awaitable<std::error_code> Stream::waitReady(Deadline* deadline) {
  co_return co_await waitFor(socket_, readWantsWrite_ ? TlsIo::wantWrite : TlsIo::wantRead, deadline);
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
    const TlsIo r = tlsRead(ssl_.get(), data, size);
    if (!r.waits()) co_return std::tuple{r.error, r.bytes};
    if (auto ec = co_await waitFor(socket_, r.status, deadline)) co_return std::tuple{ec, std::size_t{0}};
  }
}

awaitable<std::error_code> Stream::writeAll(const void* data, std::size_t size) {
  if (!ssl_) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data, size), nothrow);
    co_return ec;
  }
  auto* p = static_cast<const char*>(data);
  // A write that waited is retried with the same bytes, as OpenSSL needs.
  while (size > 0) {
    const TlsIo r = tlsWrite(ssl_.get(), p, size);
    if (r.status == TlsIo::done) {
      p += r.bytes;
      size -= r.bytes;
      continue;
    }
    if (!r.waits()) co_return r.error;
    if (auto ec = co_await waitFor(socket_, r.status, nullptr)) co_return ec;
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
    const TlsIo r = tlsConnect(ssl);
    if (!r.waits()) co_return r.error;  // none when it went through
    if (auto ec = co_await waitFor(socket, r.status, &deadline)) co_return ec;
  }
}

// The read-ahead over a stream (buffered_reader.hpp).

void BufferedReader::consume(std::size_t n) {
  begin_ += n;
  if (begin_ >= end_) begin_ = end_ = 0;
}

void BufferedReader::release() {
  if (begin_ == end_) {
    buf_.reset();
    begin_ = end_ = 0;
  }
}

bool BufferedReader::makeRoom() {
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kSize);
  if (begin_ > 0 && end_ == kSize) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return end_ < kSize;
}

awaitable<std::error_code> BufferedReader::fill(Deadline* deadline) {
  if (!makeRoom()) co_return std::make_error_code(std::errc::no_buffer_space);
  auto [ec, n] = co_await stream_->readSome(buf_.get() + end_, kSize - end_, deadline);
  end_ += n;
  co_return ec;
}

awaitable<std::error_code> BufferedReader::fillLean(Deadline* deadline) {
  for (;;) {
    if (!makeRoom()) co_return std::make_error_code(std::errc::no_buffer_space);
    auto [ec, n] = stream_->readNow(buf_.get() + end_, kSize - end_);
    if (ec != asio::error::would_block) {
      end_ += n;
      co_return ec;
    }
    release();
    if (auto wec = co_await stream_->waitReady(deadline)) co_return wec;
  }
}

}  // namespace korvel::net
