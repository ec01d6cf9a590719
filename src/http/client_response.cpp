/*
 * Assembles a complete HTTP/1.1 error reply in one string, taking Content-Length from the body's
 * byte count so that the two cannot disagree.
 */
#include "http/client_response.hpp"

#include "http/status.hpp"

namespace korvel::http {

std::string errorResponse(int status, std::string_view body) {
  std::string out;
  out.reserve(96 + body.size());
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reasonPhrase(status));
  out.append("\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: ");
  out.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return out;
}

}  // namespace korvel::http
