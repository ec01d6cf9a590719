/*
 * Judges a scraper's request from the bytes received so far and builds the full reply as one
 * string. classifyScrape() can be called again on the growing input for as long as it says
 * incomplete; its final verdict then goes to scrapeResponse(). Neither keeps state or touches a
 * socket.
 */
#include "metrics/scrape.hpp"

namespace korvel::metrics {

namespace {

// The characters HTTP allows in a method name. The ranges are spelled out so that the locale has
// no say.
bool isToken(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// extra goes in between header lines as it is, so it must be empty or end in CRLF.
std::string response(std::string_view status, std::string_view extra, std::string_view type,
                     std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\n";
  out += extra;
  out += "Connection: close\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

Scrape classifyScrape(std::string_view received) {
  // Bare line feeds end lines as well as CRLF, as most servers allow.
  const auto end = received.find("\n\r\n");
  // The search above also finds the end of a pure CRLF head, whose last bytes contain the same
  // three.
  const auto bareEnd = received.find("\n\n");
  if (end == std::string_view::npos && bareEnd == std::string_view::npos) return Scrape::incomplete;
  std::string_view line = received.substr(0, received.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  // Exactly two spaces are accepted: "GET /metrics HTTP/1.1" has them at 3 and 12. Two in a row
  // leave an empty target, which is refused further down.
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Scrape::bad;
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  for (char c : method) {
    if (!isToken(c)) return Scrape::bad;
  }
  if (target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return Scrape::bad;
  target = target.substr(0, target.find('?'));
  // The path is judged before the method, so POST to an unknown path gets 404 and only POST
  // /metrics gets 405.
  if (target != "/metrics") return Scrape::notFound;
  if (method != "GET") return Scrape::notAllowed;
  return Scrape::metrics;
}

std::string scrapeResponse(Scrape answer, std::string_view body) {
  switch (answer) {
    case Scrape::metrics:
      return response("200 OK", "", kExpositionType, body);
    case Scrape::notFound:
      return response("404 Not Found", "", "text/plain", "not found: the metrics are at /metrics\n");
    case Scrape::notAllowed:
      return response("405 Method Not Allowed", "Allow: GET\r\n", "text/plain", "only GET is served\n");
    case Scrape::incomplete:
    case Scrape::bad:
      break;
  }
  return response("400 Bad Request", "", "text/plain", "bad request\n");
}

}  // namespace korvel::metrics
