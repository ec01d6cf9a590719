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

// The part of value that sanitizeFieldValue keeps, before its inner CR and
// LF become spaces: turned into spaces first, the ones at the ends would be
// trimmed with the other blanks anyway.
std::string_view trimmedForWire(std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

// Appends a value trimmed by trimmedForWire, each CR and LF as a space.
void appendClean(std::string& out, std::string_view trimmed) {
  const std::size_t at = out.size();
  out.append(trimmed);
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), [](char c) { return c == '\r' || c == '\n'; },
      ' ');
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

// A field to sort by name: the name's first 8 bytes are compared as one
// number (big-endian, so that the numbers order as the bytes do), and only
// where those agree and a name is longer are the whole names compared. A
// name holds no NUL byte, so one that is padded still sorts before the
// longer names it begins.
struct SortKey {
  std::uint64_t prefix;
  std::uint32_t position;  // in the header
  bool longName;           // more than 8 bytes
};

std::uint64_t namePrefix(std::string_view name) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    prefix = prefix << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  }
  return prefix;
}

// The head's text goes through this twice: once to count its bytes, then
// into a string reserved to that size, which so never grows on the way. A
// string that grew would give its old block, and the token it may hold, to
// the allocator unwiped.
class HeadText {
 public:
  void reserve() {
    out_.reserve(size_);
    writing_ = true;
  }
  void raw(std::string_view s) {
    if (writing_) {
      out_.append(s);
    } else {
      size_ += s.size();
    }
  }
  // A field of the relay's own making, as it is.
  void line(std::string_view name, std::string_view value) {
    raw(name);
    raw(": ");
    raw(value);
    raw("\r\n");
  }
  // A field of the client's, its value cleaned.
  void field(std::string_view name, std::string_view value) {
    const std::string_view trimmed = trimmedForWire(value);
    if (!writing_) {
      size_ += name.size() + trimmed.size() + 4;
      return;
    }
    out_.append(name).append(": ");
    appendClean(out_, trimmed);
    out_.append("\r\n");
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::size_t size_ = 0;
  bool writing_ = false;
};

}  // namespace

bool isWrittenField(std::string_view name) {
  return std::find(writtenFields.begin(), writtenFields.end(), name) != writtenFields.end();
}

std::string sanitizeFieldValue(std::string_view value) {
  std::string out;
  appendClean(out, trimmedForWire(value));
  return out;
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

  // The fields the writer does not put on lines of its own, sorted by name;
  // a name's values stay in the order received, as positions grow with it.
  const Header& h = req.header;
  std::vector<SortKey> rest;
  rest.reserve(h.size());
  for (auto it = h.begin(); it != h.end(); ++it) {
    const std::string_view name = (*it).name;
    if (!isWrittenField(name)) rest.push_back({namePrefix(name), it.position(), name.size() > 8});
  }
  std::stable_sort(rest.begin(), rest.end(), [&](const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return (a.longName || b.longName) && h.at(a.position).name < h.at(b.position).name;
  });

  const bool ownAgent = h.has("User-Agent");
  const std::string length = std::to_string(req.contentLength);

  HeadText text;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) text.reserve();
    text.raw(req.method);
    text.raw(" ");
    text.raw(uri);
    text.raw(" HTTP/1.1\r\n");
    text.line("Host", host);
    if (!ownAgent) {
      text.line("User-Agent", defaultUserAgent);
    } else if (!trimmedForWire(h.get("User-Agent")).empty()) {
      // A client that sent an empty User-Agent asked for none at all.
      text.field("User-Agent", h.get("User-Agent"));
    }
    switch (req.framing) {
      case Framing::length:
        text.line("Content-Length", length);
        break;
      case Framing::none:
        // These methods are expected to carry a body; say that this one is empty.
        if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
          text.line("Content-Length", "0");
        }
        break;
      case Framing::chunked:
        text.line("Transfer-Encoding", "chunked");
        if (!req.trailerNames.empty()) text.line("Trailer", req.trailerNames);
        break;
      case Framing::untilClose:
        break;
    }
    for (const SortKey& key : rest) {
      const Field f = h.at(key.position);
      text.field(f.name, f.value);
    }
    text.raw("\r\n");
  }
  return text.take();
}

std::string writeLastChunk(std::string_view declared, const Header& received) {
  std::vector<std::string_view> names;
  for (std::string_view rest = declared; !rest.empty();) {
    std::size_t comma = rest.find(',');
    if (comma != 0) names.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out = "0\r\n";
  for (std::string_view name : names) {
    for (std::string_view v : received.values(name)) appendField(out, name, sanitizeFieldValue(v));
  }
  out.append("\r\n");
  return out;
}

}  // namespace korvel::http
