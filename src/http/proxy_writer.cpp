// The request head as the gateway receives it. The field order is fixed
// (Host, User-Agent, framing, then the rest sorted by name) so that what
// reaches the gateway does not depend on how the client ordered its fields.
#include "http/proxy_writer.hpp"

#include <idn2.h>

#include <algorithm>
#include <memory>

#include "http/syntax.hpp"

namespace korvel::http {

namespace {

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// "host:port" / "[v6]:port" split the strict way: false when there is no
// port, or when the text is not one of those shapes.
bool splitStrict(std::string_view hostport, std::string_view& host, std::string_view& port) {
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    host = hostport.substr(1, close - 1);
    j = 1;
    k = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;
  }
  if (hostport.find('[', j) != std::string_view::npos) return false;
  if (hostport.find(']', k) != std::string_view::npos) return false;
  port = hostport.substr(colon + 1);
  return true;
}

// An IPv6 zone names an interface of the client's machine; it means nothing
// to anyone else, so it is not passed on.
std::string removeZone(std::string host) {
  if (!host.starts_with("[")) return host;
  std::size_t close = host.rfind(']');
  if (close == std::string::npos) return host;
  std::size_t percent = host.rfind('%', close);
  if (percent == std::string::npos) return host;
  host.erase(percent, close - percent);
  return host;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

bool isWrittenField(std::string_view name) {
  return std::find(writtenFields.begin(), writtenFields.end(), name) != writtenFields.end();
}

std::string sanitizeFieldValue(std::string_view value) {
  std::string out(value);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  const char* blank = " \t\r\n";
  std::size_t first = out.find_first_not_of(blank);
  if (first == std::string::npos) return {};
  std::size_t last = out.find_last_not_of(blank);
  return out.substr(first, last - first + 1);
}

Result<std::string> punycodeHostPort(std::string_view hostport) {
  if (isAscii(hostport)) return std::string(hostport);
  std::string_view host = hostport, port;
  if (!splitStrict(hostport, host, port)) {
    host = hostport;
    port = {};
  }
  std::string name(host);
  uint8_t* ascii = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()), &ascii,
                          IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return Error{std::string("idna: ") + idn2_strerror(rc)};
  std::unique_ptr<uint8_t, void (*)(void*)> owned(ascii, idn2_free);
  std::string out(reinterpret_cast<const char*>(ascii));
  if (port.empty()) return out;
  if (out.find(':') != std::string::npos) return "[" + out + "]:" + std::string(port);
  return out + ":" + std::string(port);
}

Result<std::string> writeProxyHead(const Request& req, std::string_view defaultUserAgent) {
  // The parser takes the host from the target whenever the target has one,
  // so req.host is the target's host here.
  auto ascii = punycodeHostPort(req.host);
  if (!ascii) return ascii.error();
  // Checked on the form that goes on the wire: a host must not be able to
  // carry a line break or a second field into the head.
  if (!syntax::validHostValue(*ascii)) return Error{"http: invalid Host header"};
  const std::string host = removeZone(std::move(*ascii));

  const Url& u = req.url;
  std::string uri;
  if (!u.opaque.empty()) {
    uri = u.opaque;
    // "scheme://..." stored as opaque must keep its scheme to stay absolute.
    if (uri.starts_with("//")) uri = u.scheme + ":" + uri;
  } else {
    std::string path = u.escapedPath();
    if (path.empty()) path = "/";
    uri = u.scheme.empty() ? path : u.scheme + "://" + host + path;
  }
  if (u.forceQuery || !u.rawQuery.empty()) uri.append("?").append(u.rawQuery);
  if (syntax::containsCtl(uri)) return Error{"net/http: can't write control character in Request.URL"};

  std::string out;
  out.append(req.method);
  out.append(" ").append(uri).append(" HTTP/1.1\r\n");
  appendField(out, "Host", host);

  // A client that sent an empty User-Agent asked for none at all.
  if (req.header.has("User-Agent")) {
    std::string ua = sanitizeFieldValue(req.header.get("User-Agent"));
    if (!ua.empty()) appendField(out, "User-Agent", ua);
  } else {
    appendField(out, "User-Agent", defaultUserAgent);
  }

  switch (req.framing) {
    case Framing::length:
      appendField(out, "Content-Length", std::to_string(req.contentLength));
      break;
    case Framing::none:
      // These methods are expected to carry a body; say that this one is empty.
      if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        appendField(out, "Content-Length", "0");
      }
      break;
    case Framing::chunked:
      appendField(out, "Transfer-Encoding", "chunked");
      if (!req.trailerNames.empty()) {
        std::string names;
        for (const std::string& n : req.trailerNames) {
          if (!names.empty()) names.push_back(',');
          names.append(n);
        }
        appendField(out, "Trailer", names);
      }
      break;
    case Framing::untilClose:
      break;
  }

  std::vector<const Field*> rest;
  for (const Field& f : req.header.fields()) {
    if (!isWrittenField(f.name)) rest.push_back(&f);
  }
  std::stable_sort(rest.begin(), rest.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  for (const Field* f : rest) appendField(out, f->name, sanitizeFieldValue(f->value));
  out.append("\r\n");
  return out;
}

std::string writeLastChunk(const std::vector<std::string>& declared, const Header& received) {
  std::vector<std::string> names(declared);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out = "0\r\n";
  for (const std::string& name : names) {
    for (std::string_view v : received.values(name)) appendField(out, name, sanitizeFieldValue(v));
  }
  out.append("\r\n");
  return out;
}

}  // namespace korvel::http
