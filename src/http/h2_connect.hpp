// The header block of the request that opens a tunnel as an HTTP/2 stream
// (a CONNECT: :method and :authority only, no :scheme and no :path), signed
// with the session token. Pure, so that the tests check the very block that
// reaches the gateway.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <string>
#include <string_view>

namespace korvel::http {

class H2Connect {
 public:
  // targetHost is the client's CONNECT target (host:port), token the
  // session token; both go through sanitizeFieldValue, as over HTTP/1.1.
  H2Connect(std::string_view targetHost, std::string_view token);
  H2Connect(const H2Connect&) = delete;
  H2Connect& operator=(const H2Connect&) = delete;
  // Wipes the one copy of the token.
  ~H2Connect() { wipe(); }

  // The fields, in order. They point into this object (the library is told
  // not to copy them), which must stay until the frame that carries them
  // is out. proxy-authorization is a never-indexed literal: the token then
  // never enters either side's compression table.
  const std::array<nghttp2_nv, 4>& fields() const { return fields_; }
  // The token's copy is wiped (the fields must not be used after).
  void wipe();

 private:
  std::string authority_;
  std::string authorization_;  // "Bearer <token>"
  std::array<nghttp2_nv, 4> fields_{};
};

}  // namespace korvel::http
