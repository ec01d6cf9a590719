#include "http/gateway_request.hpp"

#include "http/proxy_writer.hpp"
#include "util/secret.hpp"

namespace korvel::http {

std::string connectRequest(std::string_view targetHost, std::string_view token) {
  const std::string target = sanitizeFieldValue(targetHost);
  std::string bearer = sanitizeFieldValue(token);
  std::string out;
  out.reserve(96 + 2 * target.size() + bearer.size());
  out.append("CONNECT ").append(target).append(" HTTP/1.1\r\nHost: ").append(target);
  out.append("\r\nProxy-Authorization: Bearer ").append(bearer);
  out.append("\r\nUser-Agent: ").append(kRelayUserAgent).append("\r\n\r\n");
  wipe(bearer);  // the request, which the caller wipes, is the one copy left
  return out;
}

void rewriteForGateway(Request& req, std::string_view token) {
  req.header.remove(hopByHopHeaders);
  std::string bearer;
  bearer.reserve(7 + token.size());  // so that it never grows, leaving a copy behind
  bearer.append("Bearer ").append(token);
  req.header.set("Proxy-Authorization", bearer);
  wipe(bearer);  // the header's copy is the one left; the header wipes what it outgrows
  req.header.set("Connection", "close");
}

}  // namespace korvel::http
