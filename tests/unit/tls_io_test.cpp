// Non-blocking TLS calls over a real loopback connection, with the relay's
// own client settings against a throwaway server: what each way a peer can
// end or break a connection comes to, and a write that waited going through
// on its retry; and the same outcomes from the plain read beside them.
#include "net/tls_io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/asio.hpp"
#include "net/tls.hpp"

namespace korvel::net {
namespace {

// A self-signed certificate for "localhost" and its key, made once.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;

  Identity() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost")) {
      X509_add_ext(cert, san, -1);
      X509_EXTENSION_free(san);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  static Identity& get() {
    static Identity identity;
    return identity;
  }
};

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A loopback TCP connection: the relay's TLS client on one end, a plain
// OpenSSL server on the other, both non-blocking and driven from this thread.
struct Pair {
  int client = -1;
  int server = -1;
  std::shared_ptr<SSL_CTX> serverContext;
  SessionStash sessions;  // outlives the sessions it takes from
  SslPtr clientSsl;
  SslPtr serverSsl;

  explicit Pair(bool trusted = true) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    setNonBlocking(client);
    setNonBlocking(server);

    serverContext.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(serverContext.get(), Identity::get().cert);
    SSL_CTX_use_PrivateKey(serverContext.get(), Identity::get().key);
    serverSsl.reset(SSL_new(serverContext.get()));
    SSL_set_fd(serverSsl.get(), server);
    SSL_set_accept_state(serverSsl.get());

    auto config = newTlsConfig("localhost", false);
    EXPECT_TRUE(config.ok());
    if (trusted) {
      EXPECT_EQ(setRootsFromPem(*config, Identity::get().pem).value(), 1);
    }
    auto ssl = newClientSession(*config, client, sessions);
    EXPECT_TRUE(ssl.ok());
    clientSsl = std::move(*ssl);
  }
  ~Pair() {
    clientSsl.reset();
    serverSsl.reset();
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }

  // Runs both handshakes to their end; the client's outcome.
  TlsIo handshake() {
    TlsIo r{TlsIo::wantRead};
    bool serverDone = false;
    for (int i = 0; i < 200 && (r.waits() || !serverDone); ++i) {
      if (r.waits()) r = tlsConnect(clientSsl.get());
      if (!serverDone) {
        ERR_clear_error();
        int s = SSL_accept(serverSsl.get());
        int e = SSL_get_error(serverSsl.get(), s);
        serverDone = s == 1 || (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE);
      }
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      ::poll(fds, 2, 10);
    }
    ERR_clear_error();
    return r;
  }

  // Reads on the client until it stops waiting, for up to about 2 s.
  TlsIo read(char* buf, std::size_t size) {
    TlsIo r{TlsIo::wantRead};
    for (int i = 0; i < 200 && r.waits(); ++i) {
      r = tlsRead(clientSsl.get(), buf, size);
      if (r.waits()) {
        pollfd fd{client, static_cast<short>(r.status == TlsIo::wantWrite ? POLLOUT : POLLIN), 0};
        ::poll(&fd, 1, 10);
      }
    }
    return r;
  }
};

// Ignores SIGPIPE while it lives, as the relay does: a write to a connection
// the peer has reset must come back as an error value.
struct NoSigpipe {
  struct sigaction saved {};
  NoSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
  }
  ~NoSigpipe() { sigaction(SIGPIPE, &saved, nullptr); }
};

void reset(int& fd) {
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
  fd = -1;
}

TEST(TlsIo, HandshakeOutcomes) {
  struct Case {
    const char* name;
    bool trusted;
    bool serverAnswers;
    TlsIo::Status status;
    std::error_code error;  // category only when its value is 0
  };
  const std::vector<Case> cases = {
      {"trusted server", true, true, TlsIo::done, {}},
      {"untrusted certificate", false, true, TlsIo::failed, std::error_code(0, sslCategory())},
      {"server ends before answering", true, false, TlsIo::closed, asio::error::eof},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.trusted);
    TlsIo r{TlsIo::wantRead};
    if (c.serverAnswers) {
      r = p.handshake();
    } else {
      ::shutdown(p.server, SHUT_WR);
      for (int i = 0; i < 200 && r.waits(); ++i) {
        r = tlsConnect(p.clientSsl.get());
        pollfd fd{p.client, POLLIN, 0};
        if (r.waits()) ::poll(&fd, 1, 10);
      }
    }
    EXPECT_EQ(r.status, c.status);
    if (c.error.value() == 0 && c.status == TlsIo::failed) {
      EXPECT_EQ(&r.error.category(), &c.error.category()) << r.error.message();
      EXPECT_NE(r.error.value(), 0);
    } else {
      EXPECT_EQ(r.error, c.error) << r.error.message();
    }
  }
}

TEST(TlsIo, ReadOutcomes) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> peer;
    TlsIo::Status status;
    std::size_t bytes;
    std::error_code error;  // category only when its value is 0
  };
  const std::vector<Case> cases = {
      {"nothing sent", [](Pair&) {}, TlsIo::wantRead, 0, {}},
      {"nothing sent, a stale error queued by someone else",
       [](Pair&) { ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH); },
       TlsIo::wantRead,
       0,
       {}},
      {"bytes sent",
       [](Pair& p) { EXPECT_EQ(SSL_write(p.serverSsl.get(), "hello", 5), 5); },
       TlsIo::done,
       5,
       {}},
      {"close_notify", [](Pair& p) { SSL_shutdown(p.serverSsl.get()); }, TlsIo::closed, 0, asio::error::eof},
      {"TCP ends without close_notify", [](Pair& p) { ::shutdown(p.server, SHUT_WR); }, TlsIo::closed, 0,
       asio::error::eof},
      {"reset", [](Pair& p) { reset(p.server); }, TlsIo::failed, 0,
       std::error_code(ECONNRESET, std::system_category())},
      {"not a TLS record", [](Pair& p) { EXPECT_EQ(::send(p.server, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18); },
       TlsIo::failed, 0, std::error_code(0, sslCategory())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_EQ(p.handshake().status, TlsIo::done);
    char buf[64];
    // The server's session tickets arrive first: taken in passing, with
    // nothing for the caller.
    pollfd fd{p.client, POLLIN, 0};
    ::poll(&fd, 1, 100);
    ASSERT_EQ(tlsRead(p.clientSsl.get(), buf, sizeof buf).status, TlsIo::wantRead);
    c.peer(p);
    const TlsIo r =
        c.status == TlsIo::wantRead ? tlsRead(p.clientSsl.get(), buf, sizeof buf) : p.read(buf, sizeof buf);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes, c.bytes);
    if (c.error.value() == 0 && c.status == TlsIo::failed) {
      EXPECT_EQ(&r.error.category(), &c.error.category()) << r.error.message();
      EXPECT_NE(r.error.value(), 0);
    } else {
      EXPECT_EQ(r.error, c.error) << r.error.message();
    }
    if (c.bytes > 0) {
      EXPECT_EQ(std::string(buf, r.bytes), "hello");
    }
    ERR_clear_error();
  }
}

// Without TLS, the read at hand reports a plain TCP connection the same
// way, so a caller treats both kinds alike.
TEST(TlsIo, PlainReadOutcomes) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> peer;
    TlsIo::Status status;
    std::size_t bytes;
    std::error_code error;
  };
  const std::vector<Case> cases = {
      {"nothing sent", [](Pair&) {}, TlsIo::wantRead, 0, {}},
      {"bytes sent", [](Pair& p) { EXPECT_EQ(::send(p.server, "hello", 5, 0), 5); }, TlsIo::done, 5, {}},
      {"TCP ends", [](Pair& p) { ::shutdown(p.server, SHUT_WR); }, TlsIo::closed, 0, asio::error::eof},
      {"reset", [](Pair& p) { reset(p.server); }, TlsIo::failed, 0,
       std::error_code(ECONNRESET, std::system_category())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    c.peer(p);
    if (c.status != TlsIo::wantRead) {
      pollfd fd{p.client, POLLIN, 0};
      ASSERT_EQ(::poll(&fd, 1, 2000), 1);
    }
    char buf[64];
    const TlsIo r = readAtHand(p.client, nullptr, buf, sizeof buf);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.error, c.error) << r.error.message();
    if (c.bytes > 0) {
      EXPECT_EQ(std::string(buf, r.bytes), "hello");
    }
  }
}

TEST(TlsIo, WriteToAResetPeerIsAnErrorValue) {
  NoSigpipe quiet;
  Pair p;
  ASSERT_EQ(p.handshake().status, TlsIo::done);
  reset(p.server);
  p.serverSsl.reset();
  pollfd fd{p.client, POLLIN, 0};
  ::poll(&fd, 1, 1000);  // the reset has arrived
  const std::string data(1024, 'x');
  TlsIo r{TlsIo::done};
  for (int i = 0; i < 10 && r.status == TlsIo::done; ++i)
    r = tlsWrite(p.clientSsl.get(), data.data(), data.size());
  EXPECT_EQ(r.status, TlsIo::failed);
  EXPECT_EQ(&r.error.category(), &std::system_category()) << r.error.message();
  EXPECT_TRUE(r.error.value() == EPIPE || r.error.value() == ECONNRESET) << r.error.message();
}

// A write that found the socket full goes through when retried with the
// same bytes, and the peer gets every byte once, in order.
TEST(TlsIo, AWriteThatWaitedGoesThroughOnItsRetry) {
  Pair p;
  ASSERT_EQ(p.handshake().status, TlsIo::done);
  // Small socket buffers, so that a few hundred KiB fill them.
  const int small = 32 * 1024;
  ::setsockopt(p.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(p.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string sent(1024 * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  std::string received;
  std::size_t offset = 0;
  bool waited = false;
  char buf[16 * 1024];
  for (int i = 0; i < 100000 && received.size() < sent.size(); ++i) {
    if (offset < sent.size()) {
      const TlsIo r = tlsWrite(p.clientSsl.get(), sent.data() + offset, sent.size() - offset);
      if (r.status == TlsIo::done) {
        offset += r.bytes;
      } else {
        ASSERT_EQ(r.status, TlsIo::wantWrite) << r.error.message();
        waited = true;
      }
    }
    // The peer reads only once the sender has had to wait.
    if (!waited && offset < sent.size()) continue;
    ERR_clear_error();
    int n = SSL_read(p.serverSsl.get(), buf, sizeof buf);
    if (n > 0) received.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(waited);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

TEST(TlsIo, ShutdownSendsCloseNotify) {
  Pair p;
  ASSERT_EQ(p.handshake().status, TlsIo::done);
  EXPECT_EQ(tlsShutdown(p.clientSsl.get()).status, TlsIo::done);
  char buf[16];
  int n = 0;
  for (int i = 0; i < 200; ++i) {
    ERR_clear_error();
    n = SSL_read(p.serverSsl.get(), buf, sizeof buf);
    if (SSL_get_error(p.serverSsl.get(), n) != SSL_ERROR_WANT_READ) break;
    pollfd fd{p.server, POLLIN, 0};
    ::poll(&fd, 1, 10);
  }
  EXPECT_EQ(SSL_get_error(p.serverSsl.get(), n), SSL_ERROR_ZERO_RETURN);
}

}  // namespace
}  // namespace korvel::net
