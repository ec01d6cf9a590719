// A connection the relay reads from and writes to: plain TCP, or TLS over
// TCP driven directly through OpenSSL on the non-blocking socket. A TLS
// stream lets one reader and one writer run interleaved on the same event
// loop (a tunnel's two copies): each retries its own SSL call after waiting
// for whichever readiness OpenSSL asked for.
//
// A Stream owns its descriptor and its SSL object, and it is the only thing
// that ever closes the one or frees the other: on destruction, the SSL object
// first. Nothing else can reach the socket to close it. Work that must end a
// connection it does not own calls stop(), which shuts the socket down and
// cancels what waits on it: every later read then ends at once, every write
// fails, and every wait completes, while the number stays this Stream's, so
// no step and no SSL call can ever land on a descriptor that a newer
// connection has taken. A connection that must end in a reset is marked so
// (resetOnClose, or abort, which also stops it), and its owner's close is
// then the reset: only the owner ever closes.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <span>
#include <system_error>

#include "net/asio.hpp"
#include "net/deadline.hpp"

namespace korvel::net {

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

class Stream {
 public:
  explicit Stream(tcp::socket socket);
  // A TLS stream; ssl is already bound to socket's descriptor and past its handshake.
  Stream(tcp::socket socket, SslPtr ssl);
  Stream(Stream&&) = default;
  // The SSL object goes before the descriptor it was bound to, as in the
  // destructor (members are destroyed in reverse order, but assigned in order).
  Stream& operator=(Stream&& other) noexcept {
    lingerIfResetting();
    ssl_ = std::move(other.ssl_);
    socket_ = std::move(other.socket_);
    readWantsWrite_ = other.readWantsWrite_;
    resetOnClose_ = other.resetOnClose_;
    sendingEnded_ = other.sendingEnded_;
    return *this;
  }
  ~Stream() { lingerIfResetting(); }

  bool isTls() const { return ssl_ != nullptr; }
  SSL* ssl() { return ssl_.get(); }
  // Valid for as long as this Stream: only its destructor closes it.
  int fd() { return socket_.native_handle(); }
  asio::any_io_executor executor() { return socket_.get_executor(); }

  // Waits until the socket is readable or writable; the handler gets the
  // outcome (operation_aborted when cancelled).
  template <class Handler>
  void asyncWait(tcp::socket::wait_type what, Handler&& handler) {
    socket_.async_wait(what, std::forward<Handler>(handler));
  }

  // Cancels what waits on the socket, and nothing more.
  void cancel() {
    std::error_code ignored;
    socket_.cancel(ignored);
  }

  // Ends the connection from outside its owner: both directions shut down,
  // and what waits on the socket completes at once. Safe to call twice. On
  // a connection that resets on close only the receiving direction is shut
  // down, so that no end of data goes out ahead of the reset.
  void stop();
  // The same for the receiving direction alone, for a connection that may
  // still be written to but is never to be read again. What waits on the
  // socket, either way, is cancelled all the same.
  void stopReading();
  // Makes the owner's close an abortive one (SO_LINGER of zero), which sends
  // the peer a reset in place of the end of data; stop() then leaves the
  // sending side alone. Nothing else changes now.
  void resetOnClose() { resetOnClose_ = true; }
  bool resetsOnClose() const { return resetOnClose_; }
  // Resets the connection from outside its owner: resetOnClose, and what
  // waits on the socket completes at once and later reads end, as with
  // stop(), while nothing is sent before the owner's close. Safe to call twice.
  void abort();
  // Ends the sending direction of a plain TCP connection (a FIN) after the
  // last thing the relay has to say on it; reading goes on. On TLS, which
  // the relay's clients never speak, only the note is taken.
  void endSending();
  // endSending() was called.
  bool sendingEnded() const { return sendingEnded_; }

  // Reads at least one byte; asio::error::eof at the end of data. With a
  // deadline, operation_aborted once it has passed.
  awaitable<std::tuple<std::error_code, std::size_t>> readSome(void* data, std::size_t size,
                                                               Deadline* deadline = nullptr);
  awaitable<std::error_code> writeAll(const void* data, std::size_t size);
  awaitable<std::error_code> writeAll(std::span<const asio::const_buffer> buffers);

  // Reads what can be had without waiting: would_block when nothing can.
  std::tuple<std::error_code, std::size_t> readNow(void* data, std::size_t size);
  // After readNow said would_block: waits until it can make progress.
  awaitable<std::error_code> waitReady(Deadline* deadline = nullptr);

 private:
  // Just before the owner's close: a reset, if one was asked for.
  void lingerIfResetting();

  tcp::socket socket_;
  SslPtr ssl_;
  bool readWantsWrite_ = false;  // OpenSSL needs to write before it can read on
  bool resetOnClose_ = false;
  bool sendingEnded_ = false;  // endSending() was called: nothing more is written
};

// Sets O_NONBLOCK on the descriptor unless Asio already did.
void makeNonBlocking(tcp::socket& socket);

// Drives a TLS client handshake on a connected socket; operation_aborted
// once the deadline has passed.
awaitable<std::error_code> tlsHandshake(tcp::socket& socket, SSL* ssl, Deadline& deadline);

}  // namespace korvel::net
