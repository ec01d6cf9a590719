// Parsed HTTP/1.1 message heads and their body framing.
#pragma once

#include <cstdint>
#include <string>

#include "http/header.hpp"
#include "http/url.hpp"

namespace korvel::http {

// Upper bound on a request line plus header section (and on a reply head),
// the common gateways' default. A larger head is refused as unreadable, so a
// client that streams header bytes for the whole read deadline cannot grow
// our memory past this.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

enum class Framing {
  none,        // no body
  length,      // exactly contentLength bytes (> 0)
  chunked,     // chunked transfer coding
  untilClose,  // responses only: everything up to the end of the connection
};

struct Request {
  std::string method;
  std::string target;  // the request target exactly as written
  Url url;             // scheme non-empty exactly when the target was in absolute form
  int major = 1;
  int minor = 1;
  Header header;     // without "Host"
  std::string host;  // from the target when it names one, else from the "Host" field
  Framing framing = Framing::none;
  std::uint64_t contentLength = 0;  // meaningful when framing == length
  // Trailer names the client declared in "Trailer" for a chunked body:
  // canonical, sorted, without duplicates, joined by ","; the value of the
  // Trailer field the gateway gets. One string rather than a list, so that
  // a long list of short names costs what it took on the wire.
  std::string trailerNames;
};

struct Response {
  int status = 0;
  int major = 1;
  int minor = 1;
  Header header;
  Framing framing = Framing::none;
  std::uint64_t contentLength = 0;  // meaningful when framing == length
  // The connection stays open after this reply by HTTP's rules: HTTP/1.1
  // without a "close" token in "Connection", or HTTP/1.0 with "keep-alive".
  bool keepAlive = false;
};

}  // namespace korvel::http
