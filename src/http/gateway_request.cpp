#include "http/gateway_request.hpp"

#include "http/proxy_writer.hpp"

namespace korvel::http {

std::string connectRequest(std::string_view targetHost, std::string_view token) {
  const std::string target = sanitizeFieldValue(targetHost);
  const std::string bearer = sanitizeFieldValue(token);
  std::string out;
  out.reserve(96 + 2 * target.size() + bearer.size());
  out.append("CONNECT ").append(target).append(" HTTP/1.1\r\nHost: ").append(target);
  out.append("\r\nProxy-Authorization: Bearer ").append(bearer);
  out.append("\r\nUser-Agent: ").append(kRelayUserAgent).append("\r\n\r\n");
  return out;
}

void rewriteForGateway(Request& req, std::string_view token) {
  for (std::string_view name : hopByHopHeaders) req.header.remove(name);
  req.header.set("Proxy-Authorization", "Bearer " + std::string(token));
  req.header.set("Connection", "close");
}

}  // namespace korvel::http
