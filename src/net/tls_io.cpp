#include "net/tls_io.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "net/asio.hpp"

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

// Before every call. OpenSSL judges a call that did not complete by the
// thread's whole error queue and by errno, so whatever an earlier call on
// this thread (for any connection) left there must not be taken for this
// call's failure.
void freshState() {
  errno = 0;
  ERR_clear_error();
}

int clamp(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

// What a call that returned ret <= 0 came to.
TlsIo outcome(SSL* ssl, int ret) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      return {TlsIo::wantRead};
    case SSL_ERROR_WANT_WRITE:
      return {TlsIo::wantWrite};
    case SSL_ERROR_ZERO_RETURN:
      // The peer's close_notify, or (the sessions ignore an unexpected EOF)
      // the end of TCP without one.
      return {TlsIo::closed, 0, asio::error::eof};
    case SSL_ERROR_SYSCALL:
      // No errno: the socket said end of file.
      if (errno == 0) return {TlsIo::closed, 0, asio::error::eof};
      return {TlsIo::failed, 0, std::error_code(errno, std::system_category())};
    default: {
      unsigned long e = ERR_get_error();
      ERR_clear_error();
      return {TlsIo::failed, 0, std::error_code(static_cast<int>(e ? e : 1), sslCategory())};
    }
  }
}

}  // namespace

TlsIo tlsRead(SSL* ssl, void* data, std::size_t size) {
  freshState();
  const int n = SSL_read(ssl, data, clamp(size));
  if (n > 0) return {TlsIo::done, static_cast<std::size_t>(n)};
  return outcome(ssl, n);
}

TlsIo readAtHand(int fd, SSL* ssl, void* data, std::size_t size) {
  if (ssl) return tlsRead(ssl, data, size);
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) return {TlsIo::done, static_cast<std::size_t>(n)};
    if (n == 0) return {TlsIo::closed, 0, asio::error::eof};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {TlsIo::wantRead};
    return {TlsIo::failed, 0, std::error_code(errno, std::system_category())};
  }
}

TlsIo tlsWrite(SSL* ssl, const void* data, std::size_t size) {
  freshState();
  const int n = SSL_write(ssl, data, clamp(size));
  if (n > 0) return {TlsIo::done, static_cast<std::size_t>(n)};
  TlsIo r = outcome(ssl, n);
  if (r.status == TlsIo::closed) r.error = asio::error::broken_pipe;
  return r;
}

TlsIo tlsConnect(SSL* ssl) {
  freshState();
  const int r = SSL_connect(ssl);
  if (r == 1) return {TlsIo::done};
  return outcome(ssl, r);
}

TlsIo tlsShutdown(SSL* ssl) {
  freshState();
  // 0: our alert is out, the peer's is still to come; 1: both are done.
  const int r = SSL_shutdown(ssl);
  if (r >= 0) return {TlsIo::done};
  return outcome(ssl, r);
}

const std::error_category& sslCategory() {
  static SslCategory category;
  return category;
}

}  // namespace korvel::net
