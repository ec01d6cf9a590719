#include "http/h2_connect.hpp"

#include "http/gateway_request.hpp"
#include "http/proxy_writer.hpp"
#include "util/secret.hpp"

namespace korvel::http {

namespace {

nghttp2_nv field(std::string_view name, std::string_view value, std::uint8_t flags) {
  // The library takes the bytes as they are, so neither is copied.
  return nghttp2_nv{
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
      static_cast<std::uint8_t>(flags | NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE)};
}

}  // namespace

H2Connect::H2Connect(std::string_view targetHost, std::string_view token)
    : authority_(sanitizeFieldValue(targetHost)) {
  std::string bearer = sanitizeFieldValue(token);
  authorization_.reserve(7 + bearer.size());  // so that it never grows, leaving a copy behind
  authorization_.append("Bearer ").append(bearer);
  korvel::wipe(bearer);
  fields_ = {
      field(":method", "CONNECT", NGHTTP2_NV_FLAG_NONE),
      field(":authority", authority_, NGHTTP2_NV_FLAG_NONE),
      field("proxy-authorization", authorization_, NGHTTP2_NV_FLAG_NO_INDEX),
      field("user-agent", kRelayUserAgent, NGHTTP2_NV_FLAG_NONE),
  };
}

void H2Connect::wipe() { korvel::wipe(authorization_); }

}  // namespace korvel::http
