// URLs as an HTTP proxy sees them: absolute request targets, CONNECT
// authorities and the gateway's own URL. The rules follow RFC 3986 as common
// HTTP stacks apply it: the scheme is lower-cased, a host may carry a port and
// brackets around an IPv6 literal, percent-escapes must be well formed, and
// control bytes make a URL invalid.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace korvel::http {

struct Url {
  std::string scheme;    // lower-cased; empty for a relative reference
  std::string opaque;    // "mailto:x" -> "x"; set only when there is no "//"
  bool hasUser = false;  // an "@" introduced user information
  std::string username;  // decoded
  bool hasPassword = false;
  std::string password;     // decoded
  std::string host;         // decoded; "name", "name:port", "[v6]" or "[v6%zone]:port"
  std::string path;         // decoded
  std::string rawPath;      // the path as written, when that differs from the plain encoding of path
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;     // as written, without the "?"
  std::string fragment;     // decoded, without the "#"
  std::string rawFragment;  // as written, when that differs from the plain encoding of fragment

  // The host without the port and without IPv6 brackets.
  std::string hostname() const;
  // The path as it goes on the wire: valid escapes kept as written, every
  // byte that may not stand raw in a path percent-encoded. Empty when the
  // path is empty.
  std::string escapedPath() const;
  // The URL printed back; with maskPassword a password reads "xxxxx".
  std::string toString(bool maskPassword = false) const;
};

// A URL reference as written anywhere (with an optional "#fragment").
Result<Url> parseUrl(std::string_view raw);

// A request target: absolute form ("http://h/p?q"), origin form ("/p?q") or
// "*". No fragment is split off.
Result<Url> parseRequestTarget(std::string_view raw);

}  // namespace korvel::http
