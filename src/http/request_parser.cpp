// The request head: request line, target forms (absolute, origin, CONNECT
// authority), the Host rules and the body's framing.
#include <algorithm>

#include "http/head_parser.hpp"
#include "http/head_rules.hpp"
#include "http/syntax.hpp"

namespace korvel::http {

using namespace rules;

namespace {

// The names of Trailer fields (comma-separated lists) in canonical form,
// sorted, without duplicates and joined by ",". Sorted as views of one
// string, so that a long list of short names costs a few bytes a name on
// the way, and what is kept is one string again.
HeadError trailerNames(const std::vector<std::string_view>& values, std::string& out) {
  std::string all;
  for (std::string_view v : values) {
    while (true) {
      std::size_t comma = v.find(',');
      std::string_view element = syntax::trimBlank(v.substr(0, comma));
      if (!element.empty()) {
        std::string name = canonicalName(element);
        // Framing fields may not arrive after the body they frame.
        if (name == "Transfer-Encoding" || name == "Trailer" || name == "Content-Length") {
          return HeadError::badTrailer;
        }
        all.append(name).push_back(',');
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  std::vector<std::string_view> names;
  for (std::string_view rest = all; !rest.empty();) {
    std::size_t comma = rest.find(',');
    names.push_back(rest.substr(0, comma));
    rest.remove_prefix(comma + 1);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  out.clear();
  for (std::string_view name : names) {
    if (!out.empty()) out.push_back(',');
    out.append(name);
  }
  return HeadError::ok;
}

}  // namespace

HeadError RequestParser::startLine(std::string_view line) {
  // Split at the first two spaces exactly: any further space lands in the
  // version and fails it, and an empty line (or a leading empty line) has none.
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return HeadError::badRequestLine;
  std::string_view rest = line.substr(sp1 + 1);
  std::size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return HeadError::badRequestLine;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = rest.substr(0, sp2);
  std::string_view version = rest.substr(sp2 + 1);
  if (!validFieldName(method)) return HeadError::badMethod;
  if (!parseVersion(version, request_.major, request_.minor)) return HeadError::badVersion;
  request_.method.assign(method);
  request_.target.assign(target);

  // A CONNECT target is an authority ("host:port"), read as the host part of
  // a URL so escapes and the port get the same checks as anywhere else. A
  // target that starts with "/" is a path, as some RPC clients send.
  const bool authority = method == "CONNECT" && !target.starts_with("/");
  auto url = authority ? parseRequestTarget("http://" + std::string(target)) : parseRequestTarget(target);
  if (!url) return HeadError::badTarget;
  // The authority goes onto the gateway's CONNECT line as it is: a space,
  // which an IPv6 zone may hold escaped, would split that line.
  if (authority &&
      std::any_of(url->host.begin(), url->host.end(), [](char c) { return c == ' ' || syntax::isCtl(c); })) {
    return HeadError::badTarget;
  }
  request_.url = std::move(*url);
  if (authority) request_.url.scheme.clear();
  return HeadError::ok;
}

HeadError RequestParser::endOfHead() {
  Request& r = request_;
  Header& h = r.header;

  std::size_t hosts = h.count("Host");
  if (hosts > 1) return HeadError::duplicateHost;
  if (hosts == 1) {
    std::string_view host = h.get("Host");
    // A control byte is refused in every request, so no line break or NUL
    // can ride along in a host whatever becomes of it later.
    if (syntax::containsCtl(host)) return HeadError::badHost;
    // Other odd bytes matter only where the value is used: as the target of
    // a CONNECT that names none. An absolute-form or CONNECT target brings
    // its own host, and an origin-form request gets its 400 anyway.
    const bool used = r.method == "CONNECT" && r.url.host.empty();
    if (used && !syntax::validHostValue(host)) return HeadError::badHost;
  }
  r.host = r.url.host.empty() ? std::string(h.get("Host")) : r.url.host;
  h.remove("Host");

  // HTTP/1.0 caches only know Pragma; make its no-cache visible to HTTP/1.1.
  if (!h.has("Cache-Control")) {
    std::vector<std::string_view> pragma = h.values("Pragma");
    if (!pragma.empty() && pragma.front() == "no-cache") h.add("Cache-Control", "no-cache");
  }

  bool chunked = false;
  if (HeadError e = transferEncoding(h, chunked); e != HeadError::ok) return e;
  bool hasLength = false;
  if (chunked && h.has("Content-Length")) return HeadError::lengthAndChunked;
  if (HeadError e = contentLength(h, hasLength, r.contentLength); e != HeadError::ok) return e;
  if (chunked) {
    r.framing = Framing::chunked;
  } else if (hasLength && r.contentLength > 0) {
    r.framing = Framing::length;
  } else {
    r.framing = Framing::none;
    r.contentLength = 0;
  }

  // Declared trailer names only matter for a body that can carry trailers.
  if (chunked) return trailerNames(h.values("Trailer"), r.trailerNames);
  return HeadError::ok;
}

HeadError RequestParser::fieldLine(std::string_view line) { return addFieldLine(line, request_.header); }

}  // namespace korvel::http
