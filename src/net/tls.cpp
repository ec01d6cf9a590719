#include "net/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <vector>

namespace korvel::net {

namespace {

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string lastSslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Decodes the base64 body of one PEM block, ignoring line breaks and spaces.
bool decodeBase64(std::string_view text, std::vector<unsigned char>& out) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
  }
  out.resize(clean.size() / 4 * 3 + 3);
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  if (!ctx) return false;
  EVP_DecodeInit(ctx);
  int n = 0, total = 0;
  bool ok = EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(clean.data()),
                             static_cast<int>(clean.size())) >= 0;
  total = n;
  if (ok) {
    ok = EVP_DecodeFinal(ctx, out.data() + total, &n) == 1;
    total += n;
  }
  EVP_ENCODE_CTX_free(ctx);
  out.resize(ok ? static_cast<std::size_t>(total) : 0);
  return ok;
}

// OpenSSL works out a certificate's extensions (its key identifiers among
// them) on first use and caches them inside the certificate. The trusted
// roots are shared by the handshakes of every event loop, so the caches of
// the roots loaded at start-up (the system's bundle, or our own) are filled
// here, before any loop thread exists, and no handshake has to fill them.
// The store is not frozen by this: with the system's roots, OpenSSL may still
// take a root that the bundle lacks from the hashed certificate directory
// during a handshake, and adds it to the store under the store's own lock.
void fillCertificateCaches(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
  }
  ERR_clear_error();
}

// OpenSSL's callback for a new session from the gateway. A copy is kept:
// the connection goes on using the original, and OpenSSL marks that one
// unusable should the connection end without a close_notify of ours.
int keepSession(SSL* ssl, SSL_SESSION* session) {
  if (SSL_SESSION_is_resumable(session)) {
    auto* stash = static_cast<SessionStash*>(SSL_get_app_data(ssl));
    SSL_SESSION* copy = stash ? SSL_SESSION_dup(session) : nullptr;
    if (copy) stash->put(copy);
  }
  return 0;
}

constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

}  // namespace

SessionStash::~SessionStash() {
  for (SSL_SESSION* s : sessions_) SSL_SESSION_free(s);
}

void SessionStash::put(SSL_SESSION* session) {
  if (sessions_.size() == kKeep) {
    SSL_SESSION_free(sessions_.front());
    sessions_.erase(sessions_.begin());
  }
  sessions_.push_back(session);
}

// A TLS 1.2 session stays for the next connection: a resumed TLS 1.2
// handshake brings no new one, and reusing it is how TLS 1.2 works.
SSL_SESSION* SessionStash::take() {
  if (sessions_.empty()) return nullptr;
  SSL_SESSION* session = sessions_.back();
  // (A copy: OpenSSL marks the one a connection used as spent should that
  // connection end without a close_notify of ours.)
  if (SSL_SESSION_get_protocol_version(session) < TLS1_3_VERSION) {
    if (SSL_SESSION* copy = SSL_SESSION_dup(session)) return copy;
  }
  sessions_.pop_back();
  return session;
}

Result<TlsConfig> newTlsConfig(std::string serverName, bool systemRoots) {
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return Error{lastSslError("tls")};
  std::shared_ptr<SSL_CTX> ctx(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  // A peer that drops TCP without close_notify simply ends the stream.
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(
      raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Read every record at hand in one system call rather than two per record
  // (header, then body); the buffer is still released while idle.
  SSL_CTX_set_read_ahead(raw, 1);
  SSL_CTX_set_default_read_buffer_len(raw, 64 * 1024);
  // TLS 1.3 suites, all three still offered, AES-128 first: its key
  // schedule hashes with SHA-256 rather than SHA-384, which makes a short
  // connection's handshake cheaper (and bulk data too), at the same 128-bit
  // level as the key exchange.
  if (SSL_CTX_set_ciphersuites(raw, kTls13Suites) != 1) return Error{lastSslError("tls")};
  // The key exchanges stay the list that the system's OpenSSL configuration
  // gives (without one, OpenSSL's default: one key share goes out, X25519):
  // cutting the list to fewer groups saves under 1 % of a handshake, and a
  // gateway limited to one of the others would fail. An operator who puts
  // P-384 first there pays for it, about 1.8 ms of CPU per full handshake
  // against 0.5 ms with X25519.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(raw, keepSession);
  // Loading the system's bundle parses every root in it: worth it only for
  // a gateway that speaks TLS.
  if (systemRoots) {
    if (SSL_CTX_set_default_verify_paths(raw) != 1) ERR_clear_error();
    fillCertificateCaches(SSL_CTX_get_cert_store(raw));
  }
  return TlsConfig{std::move(ctx), std::move(serverName)};
}

Result<int> setRootsFromPem(TlsConfig& config, std::string_view pem) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return Error{lastSslError("tls")};
  int added = 0;
  std::size_t pos = 0;
  static constexpr std::string_view kBegin = "-----BEGIN ";
  std::vector<unsigned char> der;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    // A block ends before the next BEGIN line. One that is broken (no end
    // line before it, a BEGIN line without its closing dashes) is skipped,
    // and the scan goes on from the next BEGIN, so the certificates after
    // it still count. Looking no further than the next BEGIN also keeps
    // the scan linear in the size of the bundle.
    std::size_t typeStart = pos + kBegin.size();
    std::size_t next = pem.find(kBegin, typeStart);
    std::string_view block = pem.substr(0, next);
    pos = next;
    std::size_t typeEnd = block.find("-----", typeStart);
    if (typeEnd == std::string_view::npos) continue;
    std::string_view type = block.substr(typeStart, typeEnd - typeStart);
    if (type.find('\n') != std::string_view::npos) continue;
    std::size_t bodyStart = typeEnd + 5;
    std::string end = "-----END " + std::string(type) + "-----";
    std::size_t bodyEnd = block.find(end, bodyStart);
    if (bodyEnd == std::string_view::npos) continue;
    if (type != "CERTIFICATE") continue;
    std::string_view body = pem.substr(bodyStart, bodyEnd - bodyStart);
    // Blocks with headers ("Proc-Type: ...") are not plain certificates.
    if (body.find(':') != std::string_view::npos) continue;
    if (!decodeBase64(body, der) || der.empty()) continue;
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    ERR_clear_error();  // a duplicate certificate is not an error for us
    X509_free(cert);
  }
  if (added == 0) {
    X509_STORE_free(store);
    return 0;
  }
  fillCertificateCaches(store);
  SSL_CTX_set_cert_store(config.context.get(), store);  // takes ownership
  return added;
}

Result<SslPtr> newClientSession(const TlsConfig& config, int fd, SessionStash& stash, bool offerH2) {
  SslPtr ssl(SSL_new(config.context.get()));
  if (!ssl) return Error{lastSslError("tls")};
  if (SSL_set_fd(ssl.get(), fd) != 1) return Error{lastSslError("tls")};
  SSL_set_connect_state(ssl.get());
  const std::string& name = config.serverName;
  if (isIpLiteral(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) != 1)
      return Error{lastSslError("tls")};
  } else {
    if (!name.empty() && SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1)
      return Error{lastSslError("tls")};
    if (SSL_set1_host(ssl.get(), name.c_str()) != 1) return Error{lastSslError("tls")};
  }
  if (offerH2) {
    static constexpr unsigned char kProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    // Unlike the rest of OpenSSL, 0 is success here.
    if (SSL_set_alpn_protos(ssl.get(), kProtocols, sizeof kProtocols) != 0) return Error{lastSslError("tls")};
  }
  // Where keepSession puts the sessions this connection brings.
  SSL_set_app_data(ssl.get(), &stash);
  if (SSL_SESSION* session = stash.take()) {
    if (SSL_set_session(ssl.get(), session) != 1) ERR_clear_error();  // then a full handshake
    SSL_SESSION_free(session);
  }
  return ssl;
}

std::string handshakeErrorText(SSL* ssl, const std::error_code& ec) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
  }
  if (ec == asio::error::eof) return "tls: handshake: connection closed by peer";
  return "tls: handshake: " + ec.message();
}

}  // namespace korvel::net
