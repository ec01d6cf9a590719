// TLS on a non-blocking socket, one OpenSSL call at a time: each function
// does what it can without waiting and says, as a value, what happened and
// what to wait for before calling it again. Every TLS call on a connection
// goes through here and classifies OpenSSL's error state the same way, so
// every TLS reader and writer of the relay (a Stream's own exchange, the
// copy loop) agrees on what happened. Setting up a context (tls.cpp: roots,
// sessions) reads that state too, for its own configuration errors. The
// read without waiting on plain TCP lives here too, so that both readers
// share one read for either kind of connection.
//
// A call that must wait can need either readiness of its socket: a read may
// first have to write, a write may first have to read. A retried write is
// called again with the same bytes; its buffer may have moved in between
// (the sessions are set up for that, with partial writes allowed).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace korvel::net {

struct TlsIo {
  enum Status : std::uint8_t {
    done,       // bytes moved (at least one), or the handshake or alert went through
    wantRead,   // call again once the socket is readable
    wantWrite,  // call again once the socket is writable
    closed,     // the stream has ended: error is eof (broken_pipe for a write)
    failed,     // error says why
  };
  Status status;
  std::size_t bytes = 0;
  std::error_code error{};

  bool waits() const { return status == wantRead || status == wantWrite; }
};

// Reads at least one byte into data. The peer's close_notify and a TCP end
// without one are both the end of the stream.
TlsIo tlsRead(SSL* ssl, void* data, std::size_t size);
// Reads what the connection has at hand, without waiting: through ssl when
// it is set, else straight from fd with recv (Asio's synchronous read would
// wait in poll() on a socket that is not non-blocking at its user level).
// Plain TCP reports the same way: its end is closed with eof, and nothing
// at hand is wantRead.
TlsIo readAtHand(int fd, SSL* ssl, void* data, std::size_t size);
// Writes at least one byte of data; a peer that has gone is broken_pipe.
TlsIo tlsWrite(SSL* ssl, const void* data, std::size_t size);
// The client handshake; a peer that ends it early is eof.
TlsIo tlsConnect(SSL* ssl);
// Sends our close_notify: done once it is out, wantWrite while the socket
// is full. wantRead means it is out too and OpenSSL would go on to look for
// the peer's alert, which the caller may or may not want to wait for.
TlsIo tlsShutdown(SSL* ssl);

const std::error_category& sslCategory();

}  // namespace korvel::net
