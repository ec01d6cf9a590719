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

#include "net/stream.hpp"
#include "util/result.hpp"

namespace korvel::net {

struct TlsConfig {
  std::shared_ptr<SSL_CTX> context;
  std::string serverName;  // the gateway's host name, without port or brackets
};

// TLS 1.2 at least, certificate verification on, the system's default roots
// (loaded only with systemRoots), no client certificate, no protocol negotiation.
Result<TlsConfig> newTlsConfig(std::string serverName, bool systemRoots);

// Replaces the trusted roots with every PEM "CERTIFICATE" block in pem that
// parses as X.509; other blocks and broken ones are skipped. Returns the
// number of certificates added (the roots are left alone when it is 0).
Result<int> setRootsFromPem(TlsConfig& config, std::string_view pem);

// A fresh client session on fd: server name for SNI (names only, never an IP
// literal) and for verification (the name, or the IP address of a literal).
// Call it on the event loop that will run the connection: the sessions kept
// for resuming belong to that loop.
Result<SslPtr> newClientSession(const TlsConfig& config, int fd);

// Why a handshake failed, worded for the log: the verification failure when
// there was one, else OpenSSL's reason.
std::string handshakeErrorText(SSL* ssl, const std::error_code& ec);

}  // namespace korvel::net
