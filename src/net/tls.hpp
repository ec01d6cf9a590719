// TLS client settings for an https gateway: one OpenSSL context, built once
// at start-up and only read afterwards. Every connection gets its own SSL
// object from it, which carries a private copy of the settings, and resumes
// a session from an earlier connection on the same event loop when one is
// at hand.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/stream.hpp"
#include "util/result.hpp"

namespace korvel::net {

struct TlsConfig {
  std::shared_ptr<SSL_CTX> context;
  std::string serverName;  // the gateway's host name, without port or brackets
};

// TLS 1.2 at least, certificate verification on, the system's default roots
// (loaded only with systemRoots), no client certificate, no protocol negotiation
// unless a session asks for it (newClientSession).
Result<TlsConfig> newTlsConfig(std::string serverName, bool systemRoots);

// Replaces the trusted roots with every PEM "CERTIFICATE" block in pem that
// parses as X.509; other blocks and broken ones are skipped. Returns the
// number of certificates added (the roots are left alone when it is 0).
Result<int> setRootsFromPem(TlsConfig& config, std::string_view pem);

// Sessions the gateway handed out for resuming later, kept per event loop
// (each loop is one thread: no locks). A resumed handshake skips the
// certificate chain and its checks, the costliest part of a short
// connection. A TLS 1.3 session is used once, as TLS 1.3 asks of clients so
// that connections cannot be linked by their ticket; every handshake brings
// fresh ones, and the oldest are dropped beyond a few.
class SessionStash {
 public:
  SessionStash() = default;
  SessionStash(const SessionStash&) = delete;
  SessionStash& operator=(const SessionStash&) = delete;
  ~SessionStash();
  void put(SSL_SESSION* session);
  // A session to resume, owned by the caller; null when there is none.
  SSL_SESSION* take();

 private:
  static constexpr std::size_t kKeep = 8;
  std::vector<SSL_SESSION*> sessions_;
};

// A fresh client session on fd: server name for SNI (names only, never an IP
// literal) and for verification (the name, or the IP address of a literal).
// It resumes a session from stash when there is one, and the sessions the
// gateway hands out on it go into stash, which must outlive it: the stash of
// the event loop that runs the connection. With offerH2, the handshake
// offers ALPN "h2" and "http/1.1", in that order; else no ALPN at all.
Result<SslPtr> newClientSession(const TlsConfig& config, int fd, SessionStash& stash, bool offerH2 = false);

// Why a handshake failed, worded for the log: the verification failure when
// there was one, else OpenSSL's reason.
std::string handshakeErrorText(SSL* ssl, const std::error_code& ec);

}  // namespace korvel::net
