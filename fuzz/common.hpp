// Shared pieces of the fuzz targets: a check that aborts (so libFuzzer keeps
// the input that broke an invariant), feeding the incremental parsers in
// pieces, comparisons of parse results, and the checks on what the relay
// would put on the wire towards the gateway.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/chunked.hpp"
#include "http/gateway_request.hpp"
#include "http/head_parser.hpp"
#include "http/header.hpp"
#include "http/message.hpp"
#include "http/proxy_writer.hpp"
#include "http/url.hpp"

namespace korvel::fuzz {

// An invariant that must hold for every input. A failure prints what broke
// and aborts, which libFuzzer reports as a crash and saves as an artifact.
[[noreturn]] inline void fail(const char* what, const char* file, int line, std::string_view detail) {
  std::fprintf(stderr, "\ninvariant broken at %s:%d: %s\n", file, line, what);
  if (!detail.empty()) {
    std::fprintf(stderr, "detail (%zu bytes): ", detail.size());
    for (unsigned char c : detail) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                                            \
  do {                                                                      \
    if (!(cond)) ::korvel::fuzz::fail(#cond, __FILE__, __LINE__, (detail)); \
  } while (0)

// A small deterministic generator, seeded from the input, for the sizes of
// the pieces a stream arrives in: reproducible for a saved input, and still
// different split patterns for different inputs.
class Splitter {
 public:
  // maxPiece 0 feeds everything at once.
  Splitter(std::string_view seedBytes, std::size_t maxPiece) : maxPiece_(maxPiece) {
    state_ = 0x9e3779b97f4a7c15ULL;
    for (unsigned char c : seedBytes) state_ = (state_ ^ c) * 0x100000001b3ULL;
    if (state_ == 0) state_ = 1;
  }
  std::size_t next(std::size_t left) {
    if (maxPiece_ == 0) return left;
    std::size_t n = 1 + static_cast<std::size_t>(random() % maxPiece_);
    return n < left ? n : left;
  }
  std::uint64_t random() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::size_t maxPiece_;
  std::uint64_t state_;
};

struct HeadOutcome {
  http::ParseState state = http::ParseState::needMore;
  http::HeadError error = http::HeadError::ok;
  std::size_t consumed = 0;  // bytes of the input taken as head
};

// Feeds in to a request or response parser piece by piece, as reads would
// deliver it, and checks the contract of feed(): while more is needed every
// byte is taken, and after the end further calls change nothing.
template <class Parser>
HeadOutcome feedHead(Parser& parser, std::string_view in, Splitter split) {
  HeadOutcome out;
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t n = split.next(in.size() - pos);
    http::ParseStep step = parser.feed(in.substr(pos, n));
    FUZZ_CHECK(step.consumed <= n, in);
    out.consumed += step.consumed;
    if (step.state == http::ParseState::needMore) {
      FUZZ_CHECK(step.consumed == n, in);
      pos += n;
      continue;
    }
    out.state = step.state;
    break;
  }
  out.error = parser.error();
  FUZZ_CHECK((out.state == http::ParseState::failed) == (out.error != http::HeadError::ok), in);
  if (out.state != http::ParseState::needMore) {
    http::ParseStep again = parser.feed("GET / HTTP/1.1\r\n\r\n");
    FUZZ_CHECK(again.state == out.state && again.consumed == 0, in);
  }
  return out;
}

inline bool sameFields(const http::Header& a, const http::Header& b) {
  const std::vector<http::Field> x = a.fields(), y = b.fields();
  if (x.size() != y.size() || a.size() != x.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].name != y[i].name || x[i].value != y[i].value) return false;
  }
  return true;
}

// The names of a comma-separated list, as Request::trailerNames holds them.
inline std::vector<std::string_view> splitNames(std::string_view list) {
  std::vector<std::string_view> names;
  for (std::string_view rest = list; !rest.empty();) {
    std::size_t comma = rest.find(',');
    names.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

inline bool sameUrl(const http::Url& a, const http::Url& b) {
  return a.scheme == b.scheme && a.opaque == b.opaque && a.hasUser == b.hasUser && a.username == b.username &&
         a.hasPassword == b.hasPassword && a.password == b.password && a.host == b.host && a.path == b.path &&
         a.rawPath == b.rawPath && a.forceQuery == b.forceQuery && a.rawQuery == b.rawQuery &&
         a.fragment == b.fragment && a.rawFragment == b.rawFragment;
}

inline bool sameRequest(const http::Request& a, const http::Request& b) {
  return a.method == b.method && a.target == b.target && sameUrl(a.url, b.url) && a.major == b.major &&
         a.minor == b.minor && sameFields(a.header, b.header) && a.host == b.host && a.framing == b.framing &&
         a.contentLength == b.contentLength && a.trailerNames == b.trailerNames;
}

inline bool sameResponse(const http::Response& a, const http::Response& b) {
  return a.status == b.status && a.major == b.major && a.minor == b.minor && sameFields(a.header, b.header) &&
         a.framing == b.framing && a.contentLength == b.contentLength && a.keepAlive == b.keepAlive;
}

inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

inline bool isCtl(unsigned char c) { return c < 0x20 || c == 0x7f; }

inline bool isTokenByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits a head that ends with an empty line into its lines, checking on the
// way that CR and LF appear only as the CRLF that ends a line.
inline std::vector<std::string_view> crlfLines(std::string_view head) {
  FUZZ_CHECK(head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n", head);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') FUZZ_CHECK(i + 1 < head.size() && head[i + 1] == '\n', head);
    if (head[i] == '\n') {
      FUZZ_CHECK(i > 0 && head[i - 1] == '\r', head);
      lines.push_back(head.substr(start, i - 1 - start));
      start = i + 1;
    }
  }
  FUZZ_CHECK(start == head.size() && !lines.empty() && lines.back().empty(), head);
  lines.pop_back();  // the empty line that ends the head
  return lines;
}

struct HeadLine {
  std::string_view name, value;
};

// "Name: value" as the relay writes it: a token, a colon, one space.
inline HeadLine splitFieldLine(std::string_view line, std::string_view head) {
  std::size_t colon = line.find(':');
  FUZZ_CHECK(colon != std::string_view::npos && colon > 0, head);
  HeadLine f{line.substr(0, colon), line.substr(colon + 1)};
  for (unsigned char c : f.name) FUZZ_CHECK(isTokenByte(c), head);
  FUZZ_CHECK(f.value.empty() || f.value.front() == ' ', head);
  if (!f.value.empty()) f.value.remove_prefix(1);
  return f;
}

// Checks a head written for the gateway from req after the relay's own
// rewrite (http::rewriteForGateway). It
// returns the field lines after the request line, for callers that look
// further. tokenIsClean says the token holds no control byte, so that every
// value on the wire may be held to the field-value grammar.
inline std::vector<HeadLine> checkGatewayHead(std::string_view head, const http::Request& req,
                                              std::string_view token, bool tokenIsClean) {
  std::vector<std::string_view> lines = crlfLines(head);
  std::string_view requestLine = lines.front();
  // "method SP uri SP HTTP/1.1": exactly two spaces, so nothing the client
  // chose can add a word to the request line.
  std::size_t sp1 = requestLine.find(' ');
  FUZZ_CHECK(sp1 != std::string_view::npos, head);
  std::size_t sp2 = requestLine.find(' ', sp1 + 1);
  FUZZ_CHECK(sp2 != std::string_view::npos, head);
  FUZZ_CHECK(requestLine.find(' ', sp2 + 1) == std::string_view::npos, head);
  FUZZ_CHECK(requestLine.substr(0, sp1) == req.method, head);
  FUZZ_CHECK(requestLine.substr(sp2 + 1) == "HTTP/1.1", head);
  for (unsigned char c : requestLine) FUZZ_CHECK(!isCtl(c), head);

  std::vector<HeadLine> fields;
  std::size_t auth = 0, connection = 0, host = 0, agent = 0, length = 0, chunked = 0, trailer = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    HeadLine f = splitFieldLine(lines[i], head);
    fields.push_back(f);
    const bool ours = equalFold(f.name, "Proxy-Authorization");
    if (!ours || tokenIsClean) {
      for (unsigned char c : f.value) FUZZ_CHECK(!isCtl(c) || c == '\t', head);
    }
    if (ours) {
      ++auth;
      FUZZ_CHECK(f.value == "Bearer " + http::sanitizeFieldValue(token), head);
    } else if (equalFold(f.name, "Connection")) {
      ++connection;
      FUZZ_CHECK(f.value == "close", head);
    } else if (equalFold(f.name, "Host")) {
      ++host;
      FUZZ_CHECK(i == 1, head);
    } else if (equalFold(f.name, "User-Agent")) {
      ++agent;
    } else if (equalFold(f.name, "Content-Length")) {
      ++length;
      FUZZ_CHECK(isDigits(f.value), head);
    } else if (equalFold(f.name, "Transfer-Encoding")) {
      ++chunked;
      FUZZ_CHECK(f.value == "chunked", head);
    } else if (equalFold(f.name, "Trailer")) {
      ++trailer;
    } else {
      for (std::string_view hop : http::hopByHopHeaders) FUZZ_CHECK(!equalFold(f.name, hop), head);
    }
  }
  FUZZ_CHECK(auth == 1, head);
  FUZZ_CHECK(connection == 1, head);
  FUZZ_CHECK(host == 1, head);
  FUZZ_CHECK(agent <= 1, head);
  // Framing: what the gateway reads must be what the relay will send.
  FUZZ_CHECK(length + chunked <= 1, head);
  FUZZ_CHECK((chunked == 1) == (req.framing == http::Framing::chunked), head);
  FUZZ_CHECK(trailer == (chunked == 1 && !req.trailerNames.empty() ? 1u : 0u), head);
  if (req.framing == http::Framing::length) FUZZ_CHECK(length == 1, head);
  if (req.framing == http::Framing::none) {
    const bool emptyBodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    FUZZ_CHECK(length == (emptyBodyMethod ? 1u : 0u), head);
  }
  return fields;
}

// What tunnel mode sends for a CONNECT (http::connectRequest): the target
// host on the request line and in Host. Only a host and a port may reach the
// gateway, so the target may hold no white space or control byte, and
// nothing that would start user information, a path, a query or a fragment.
// Whatever the token holds, the request keeps its four lines, with the
// token in exactly one of them.
inline void checkTunnelRequest(std::string_view target, std::string_view token, std::string_view input) {
  for (unsigned char c : target) {
    FUZZ_CHECK(!isCtl(c) && c != ' ', input);
    FUZZ_CHECK(c != '@' && c != '/' && c != '?' && c != '#' && c != '\\', input);
  }
  std::string request = http::connectRequest(target, token);
  std::vector<std::string_view> lines = crlfLines(request);
  FUZZ_CHECK(lines.size() == 4, request);
  FUZZ_CHECK(lines[0] == "CONNECT " + std::string(target) + " HTTP/1.1", request);
  FUZZ_CHECK(lines[1] == "Host: " + std::string(target), request);
  FUZZ_CHECK(lines[2] == "Proxy-Authorization: Bearer " + http::sanitizeFieldValue(token), request);
  FUZZ_CHECK(lines[3] == "User-Agent: " + std::string(http::kRelayUserAgent), request);
}

// What the relay would send the gateway for the accepted request req. The
// tunnel request of a CONNECT is checked here; otherwise req gets forward
// mode's rewrite and its head is returned, for checkGatewayHead. Nothing
// when nothing is sent: an origin-form request gets its 400, and a host that
// is no valid host value a 502.
inline std::optional<std::string> whatReachesTheGateway(http::Request& req, std::string_view token,
                                                        std::string_view input) {
  if (req.method == "CONNECT") {
    checkTunnelRequest(req.host, token, input);
    return std::nullopt;
  }
  if (req.url.scheme.empty()) return std::nullopt;
  http::rewriteForGateway(req, token);
  auto head = http::writeProxyHead(req, http::kRelayUserAgent);
  if (!head) return std::nullopt;
  return std::move(*head);
}

}  // namespace korvel::fuzz
