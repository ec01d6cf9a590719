// URL parsing in the manner of the common HTTP stacks: a reference is split
// into scheme, authority, path, query and fragment; percent-escapes are
// checked and decoded per component, and each component keeps enough of its
// written form to be put back on the wire unchanged.
#include "http/url.hpp"

#include <algorithm>

#include "http/syntax.hpp"
#include "util/host_port.hpp"
#include "util/quote.hpp"

namespace korvel::http {

namespace {

using syntax::hexValue;
using syntax::isAlnum;
using syntax::isDigit;
using syntax::isHex;
using syntax::oneOf;

// Which component a byte is in decides whether it may stand unescaped.
enum class Part { path, userPassword, host, zone, fragment };

bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c) || oneOf(c, "-_.~")) return false;
  if (part == Part::host || part == Part::zone) {
    // Sub-delims, plus ":" and brackets because the host carries the port
    // and IPv6 literals, and < > " because a host cannot escape ASCII bytes.
    return !oneOf(c, "!$&'()*+,;=:[]<>\"");
  }
  if (oneOf(c, "$&+,/:;=?@")) {
    switch (part) {
      case Part::path:
        // The path is handled as a whole, so only "?" would change its meaning.
        return c == '?';
      case Part::userPassword:
        return oneOf(c, "@/?:");
      case Part::fragment:
        return false;
      default:
        return true;
    }
  }
  return !(part == Part::fragment && oneOf(c, "!()*"));
}

Error urlError(std::string_view what) { return Error{std::string(what)}; }

Error escapeError(std::string_view s, std::size_t i) {
  return urlError("invalid URL escape " + quote(s.substr(i, 3)));
}

// Checks and decodes the percent-escapes of one component.
Result<std::string> unescape(std::string_view s, Part part) {
  const bool hostLike = part == Part::host || part == Part::zone;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return escapeError(s, i);
      std::string_view esc = s.substr(i, 3);
      unsigned v = hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]);
      // A host may escape only non-ASCII bytes; "%25" is the one exception,
      // since it introduces an IPv6 zone.
      if (part == Part::host && v < 0x80 && esc != "%25") return escapeError(s, i);
      // A zone may escape anything it could also write raw (and a space).
      // Non-ASCII bytes may stand raw, and printing escapes them, so their
      // escapes are taken too: a printed URL must read back.
      if (part == Part::zone && esc != "%25" && v != ' ' && v < 0x80 && shouldEscape(v, Part::host)) {
        return escapeError(s, i);
      }
      i += 3;
      continue;
    }
    if (hostLike && c < 0x80 && shouldEscape(c, part)) {
      return urlError("invalid character " + quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (shouldEscape(c, part)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Whether s may go on the wire as it is: every byte allowed raw, or an escape.
bool validEncoded(std::string_view s, Part part) {
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return oneOf(c, "!$&'()*+,;=:@[]%") || !shouldEscape(c, part); });
}

// ":digits" or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return isDigit(c); });
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || oneOf(c, "-._:~!$&'()*+,;=%@"); });
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return urlError("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return urlError("invalid port " + quote(colonPort) + " after host");
    // "%25" starts a zone, which has looser escaping rules than the address.
    std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto address = unescape(host.substr(0, zone), Part::host);
      if (!address) return address.error();
      auto zoneId = unescape(host.substr(zone, close - zone), Part::zone);
      if (!zoneId) return zoneId.error();
      auto rest = unescape(host.substr(close), Part::host);
      if (!rest) return rest.error();
      return *address + *zoneId + *rest;
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return urlError("invalid port " + quote(colonPort) + " after host");
  }
  return unescape(host, Part::host);
}

Status parseAuthority(std::string_view authority, Url& u) {
  std::size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return Ok{};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return urlError("net/url: invalid userinfo");
  u.hasUser = true;
  std::size_t colon = userinfo.find(':');
  auto username = unescape(userinfo.substr(0, colon), Part::userPassword);
  if (!username) return username.error();
  u.username = std::move(*username);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Part::userPassword);
    if (!password) return password.error();
    u.hasPassword = true;
    u.password = std::move(*password);
  }
  return Ok{};
}

Status setPath(Url& u, std::string_view raw) {
  auto path = unescape(raw, Part::path);
  if (!path) return path.error();
  u.path = std::move(*path);
  // Keep the written form only when it says something the decoded path
  // cannot, such as an escaped "/".
  if (escape(u.path, Part::path) == raw) {
    u.rawPath.clear();
  } else {
    u.rawPath.assign(raw);
  }
  return Ok{};
}

// "scheme:rest"; no scheme when the text does not start like one.
Status splitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if (syntax::isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Ok{};
      continue;
    }
    if (c == ':') {
      if (i == 0) return urlError("missing protocol scheme");
      scheme.assign(raw.substr(0, i));
      std::transform(scheme.begin(), scheme.end(), scheme.begin(), syntax::lower);
      rest = raw.substr(i + 1);
    }
    return Ok{};
  }
  return Ok{};
}

Result<Url> parse(std::string_view raw, bool viaRequest) {
  if (syntax::containsCtl(raw)) return urlError("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return urlError("empty url");
  Url u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest;
  if (auto st = splitScheme(raw, u.scheme, rest); !st) return st.error();

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest.front() != '/') {
    if (!u.scheme.empty()) {
      // A rootless path after a scheme ("mailto:x", "host:443") is opaque.
      u.opaque.assign(rest);
      return u;
    }
    if (viaRequest) return urlError("invalid URI for request");
    // "a:b/c" would read as a scheme; a relative path may not look like one.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return urlError("first path segment in URL cannot contain colon");
    }
  }

  const bool authorityAllowed = !u.scheme.empty() || (!viaRequest && !rest.starts_with("///"));
  if (authorityAllowed && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto st = parseAuthority(authority, u); !st) return st.error();
  }
  if (auto st = setPath(u, rest); !st) return st.error();
  return u;
}

Result<Url> withContext(Result<Url> r, std::string_view raw) {
  if (r) return r;
  return Error{"parse " + quote(raw) + ": " + r.error().text};
}

}  // namespace

std::string Url::hostname() const {
  std::string name, p;
  splitHostPort(host, name, p);
  return name;
}

std::string Url::escapedPath() const {
  if (path == "*") return "*";
  if (rawPath.empty()) return escape(path, Part::path);
  // The path as written, with its escapes kept exactly (an escaped "/" must
  // stay escaped) and only the bytes that may not stand raw encoded.
  std::string out;
  out.reserve(rawPath.size());
  for (char c : rawPath) {
    if (validEncoded(std::string_view(&c, 1), Part::path)) {
      out.push_back(c);
    } else {
      out.append(escape(std::string_view(&c, 1), Part::path));
    }
  }
  return out;
}

std::string Url::toString(bool maskPassword) const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).push_back(':');
  if (!opaque.empty()) {
    out.append(opaque);
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!host.empty() || !path.empty() || hasUser) out.append("//");
      if (hasUser) {
        out.append(escape(username, Part::userPassword));
        if (hasPassword) {
          out.push_back(':');
          out.append(maskPassword ? std::string("xxxxx") : escape(password, Part::userPassword));
        }
        out.push_back('@');
      }
      out.append(escape(host, Part::host));
    }
    std::string p = escapedPath();
    if (!p.empty() && p.front() != '/' && !host.empty()) out.push_back('/');
    // A first segment with a colon would read back as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out.append("./");
    out.append(p);
  }
  if (forceQuery || !rawQuery.empty()) out.append("?").append(rawQuery);
  if (!fragment.empty()) {
    out.push_back('#');
    if (!rawFragment.empty() && validEncoded(rawFragment, Part::fragment)) {
      auto decoded = unescape(rawFragment, Part::fragment);
      if (decoded && *decoded == fragment) {
        out.append(rawFragment);
        return out;
      }
    }
    out.append(escape(fragment, Part::fragment));
  }
  return out;
}

Result<Url> parseUrl(std::string_view raw) {
  // Control bytes are refused in the fragment too, not only before it.
  if (syntax::containsCtl(raw))
    return withContext(urlError("net/url: invalid control character in URL"), raw);
  std::size_t hash = raw.find('#');
  auto u = withContext(parse(raw.substr(0, hash), false), raw);
  if (!u || hash == std::string_view::npos) return u;
  std::string_view frag = raw.substr(hash + 1);
  auto decoded = unescape(frag, Part::fragment);
  if (!decoded) return withContext(decoded.error(), raw);
  u->fragment = std::move(*decoded);
  if (escape(u->fragment, Part::fragment) != frag) u->rawFragment.assign(frag);
  return u;
}

Result<Url> parseRequestTarget(std::string_view raw) { return withContext(parse(raw, true), raw); }

}  // namespace korvel::http
