// Request and response heads, read line by line as bytes arrive. The
// parsers are strict where a lenient reading would let two HTTP stacks
// disagree about where a message ends (request smuggling): framing fields,
// white space before a colon, folded lines and bare CRs are refused.
#include "http/head_parser.hpp"

#include <algorithm>
#include <charconv>

#include "http/syntax.hpp"

namespace korvel::http {

namespace {

class HeadErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "http head"; }
  std::string message(int ev) const override {
    switch (static_cast<HeadError>(ev)) {
      case HeadError::ok:
        return "ok";
      case HeadError::tooLarge:
        return "message head too large";
      case HeadError::badLineEnding:
        return "CR not followed by LF";
      case HeadError::badRequestLine:
        return "malformed request line";
      case HeadError::badMethod:
        return "invalid method";
      case HeadError::badTarget:
        return "invalid request target";
      case HeadError::badVersion:
        return "malformed HTTP version";
      case HeadError::badStatusLine:
        return "malformed status line";
      case HeadError::badFieldName:
        return "malformed header field name";
      case HeadError::badFieldValue:
        return "invalid header field value";
      case HeadError::obsFold:
        return "obsolete line folding";
      case HeadError::duplicateHost:
        return "too many Host headers";
      case HeadError::badHost:
        return "malformed Host header";
      case HeadError::badContentLength:
        return "bad Content-Length";
      case HeadError::badTransferEncoding:
        return "unsupported transfer encoding";
      case HeadError::lengthAndChunked:
        return "both Content-Length and Transfer-Encoding";
      case HeadError::badTrailer:
        return "bad trailer key";
    }
    return "unknown head error";
  }
};

enum class LineStatus { partial, complete, tooLarge, badEnding };

// Moves the bytes of in from pos up to and including the next LF into line,
// counting them against the head's cap. A complete line is left without
// its LF or CRLF.
LineStatus takeLine(std::string_view in, std::size_t& pos, std::string& line, std::size_t& total) {
  std::size_t lf = in.find('\n', pos);
  std::size_t end = lf == std::string_view::npos ? in.size() : lf + 1;
  std::size_t take = end - pos;
  // Checked before anything is kept, so an endless line fails at the cap.
  if (take > kMaxHeadBytes - total) return LineStatus::tooLarge;
  // A CR is only allowed right before the LF. One that ended the previous
  // feed is judged now that its successor is here.
  if (!line.empty() && line.back() == '\r' && in[pos] != '\n') return LineStatus::badEnding;
  for (std::size_t i = in.find('\r', pos); i < end; i = in.find('\r', i + 1)) {
    if (i + 1 < end && in[i + 1] != '\n') return LineStatus::badEnding;
  }
  line.append(in.substr(pos, take));
  total += take;
  pos = end;
  if (lf == std::string_view::npos) return LineStatus::partial;
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return LineStatus::complete;
}

// "HTTP/d.d"
bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || !v.starts_with("HTTP/") || !syntax::isDigit(v[5]) || v[6] != '.' ||
      !syntax::isDigit(v[7])) {
    return false;
  }
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// Plain decimal digits that fit in 64 bits: no sign, no base prefix, no blanks.
bool parseLength(std::string_view v, std::uint64_t& n) {
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return syntax::isDigit(c); })) return false;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size();
}

// Content-Length fields: all present values must agree, since two readers
// that picked different ones would frame the body differently.
HeadError contentLength(const Header& h, bool& present, std::uint64_t& n) {
  std::vector<std::string_view> values = h.values("Content-Length");
  present = !values.empty();
  n = 0;
  if (!present) return HeadError::ok;
  for (std::string_view v : values) {
    if (v != values.front()) return HeadError::badContentLength;
  }
  if (!parseLength(values.front(), n)) return HeadError::badContentLength;
  return HeadError::ok;
}

// Only a single "chunked" is understood; any other coding would leave the
// body's end unknown to us but maybe not to the next hop.
HeadError transferEncoding(const Header& h, bool& chunked) {
  chunked = false;
  std::size_t n = h.count("Transfer-Encoding");
  if (n == 0) return HeadError::ok;
  if (n != 1 || !syntax::equalFold(syntax::trimBlank(h.get("Transfer-Encoding")), "chunked")) {
    return HeadError::badTransferEncoding;
  }
  chunked = true;
  return HeadError::ok;
}

HeadError fieldLineError(syntax::FieldLineError e) {
  switch (e) {
    case syntax::FieldLineError::ok:
      return HeadError::ok;
    case syntax::FieldLineError::badName:
      return HeadError::badFieldName;
    case syntax::FieldLineError::badValue:
      return HeadError::badFieldValue;
    case syntax::FieldLineError::obsFold:
      return HeadError::obsFold;
  }
  return HeadError::badFieldName;
}

HeadError addFieldLine(std::string_view line, Header& header) {
  Field f;
  HeadError e = fieldLineError(syntax::parseFieldLine(line, f));
  if (e == HeadError::ok) header.add(std::move(f.name), std::move(f.value));
  return e;
}

}  // namespace

const std::error_category& headErrorCategory() {
  static const HeadErrorCategory category;
  return category;
}

std::error_code make_error_code(HeadError e) { return {static_cast<int>(e), headErrorCategory()}; }

// Request

ParseStep RequestParser::feed(std::string_view bytes) {
  if (state_ != ParseState::needMore) return {state_, 0};
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    switch (takeLine(bytes, pos, line_, total_)) {
      case LineStatus::partial:
        return {ParseState::needMore, pos};
      case LineStatus::tooLarge:
        error_ = HeadError::tooLarge;
        state_ = ParseState::failed;
        return {state_, pos};
      case LineStatus::badEnding:
        error_ = HeadError::badLineEnding;
        state_ = ParseState::failed;
        return {state_, pos};
      case LineStatus::complete: {
        ParseStep step = finishLine();
        if (step.state != ParseState::needMore) return {step.state, pos};
        break;
      }
    }
  }
  return {ParseState::needMore, pos};
}

ParseStep RequestParser::finishLine() {
  std::string line = std::move(line_);
  line_.clear();
  HeadError e = HeadError::ok;
  if (!sawRequestLine_) {
    sawRequestLine_ = true;
    e = parseRequestLine(line);
  } else if (line.empty()) {
    e = finishHead();
    if (e == HeadError::ok) {
      state_ = ParseState::done;
      return {state_, 0};
    }
  } else {
    e = addFieldLine(line, request_.header);
  }
  if (e != HeadError::ok) {
    error_ = e;
    state_ = ParseState::failed;
  }
  return {state_, 0};
}

HeadError RequestParser::parseRequestLine(std::string_view line) {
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
  request_.url = std::move(*url);
  if (authority) request_.url.scheme.clear();
  return HeadError::ok;
}

HeadError RequestParser::finishHead() {
  Request& r = request_;
  Header& h = r.header;

  std::size_t hosts = h.count("Host");
  if (hosts > 1) return HeadError::duplicateHost;
  if (hosts == 1 && !syntax::validHostValue(h.get("Host"))) return HeadError::badHost;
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
  if (chunked) {
    for (std::string_view v : h.values("Trailer")) {
      while (true) {
        std::size_t comma = v.find(',');
        std::string_view element = syntax::trimBlank(v.substr(0, comma));
        if (!element.empty()) {
          std::string name = canonicalName(element);
          // Framing fields may not arrive after the body they frame.
          if (name == "Transfer-Encoding" || name == "Trailer" || name == "Content-Length") {
            return HeadError::badTrailer;
          }
          r.trailerNames.push_back(std::move(name));
        }
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
    std::sort(r.trailerNames.begin(), r.trailerNames.end());
    r.trailerNames.erase(std::unique(r.trailerNames.begin(), r.trailerNames.end()), r.trailerNames.end());
  }
  return HeadError::ok;
}

// Response

ParseStep ResponseParser::feed(std::string_view bytes) {
  if (state_ != ParseState::needMore) return {state_, 0};
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    switch (takeLine(bytes, pos, line_, total_)) {
      case LineStatus::partial:
        return {ParseState::needMore, pos};
      case LineStatus::tooLarge:
        error_ = HeadError::tooLarge;
        state_ = ParseState::failed;
        return {state_, pos};
      case LineStatus::badEnding:
        error_ = HeadError::badLineEnding;
        state_ = ParseState::failed;
        return {state_, pos};
      case LineStatus::complete: {
        ParseStep step = finishLine();
        if (step.state != ParseState::needMore) return {step.state, pos};
        break;
      }
    }
  }
  return {ParseState::needMore, pos};
}

ParseStep ResponseParser::finishLine() {
  std::string line = std::move(line_);
  line_.clear();
  HeadError e = HeadError::ok;
  if (!sawStatusLine_) {
    sawStatusLine_ = true;
    e = parseStatusLine(line);
  } else if (line.empty()) {
    e = finishHead();
    if (e == HeadError::ok) {
      state_ = ParseState::done;
      return {state_, 0};
    }
  } else {
    e = addFieldLine(line, response_.header);
  }
  if (e != HeadError::ok) {
    error_ = e;
    state_ = ParseState::failed;
  }
  return {state_, 0};
}

HeadError ResponseParser::parseStatusLine(std::string_view line) {
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return HeadError::badStatusLine;
  std::string_view status = line.substr(sp + 1);
  // Extra spaces before the code are tolerated, as common clients do; the
  // reason phrase is not looked at.
  status.remove_prefix(std::min(status.find_first_not_of(' '), status.size()));
  std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return syntax::isDigit(c); })) {
    return HeadError::badStatusLine;
  }
  if (!parseVersion(line.substr(0, sp), response_.major, response_.minor)) return HeadError::badStatusLine;
  response_.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  return HeadError::ok;
}

HeadError ResponseParser::finishHead() {
  Response& r = response_;
  const Header& h = r.header;

  bool chunked = false;
  if (HeadError e = transferEncoding(h, chunked); e != HeadError::ok) return e;
  // Conflicting lengths are refused even where the status means no body.
  std::vector<std::string_view> lengths = h.values("Content-Length");
  for (std::string_view v : lengths) {
    if (v != lengths.front()) return HeadError::badContentLength;
  }

  std::vector<std::string_view> connection = h.values("Connection");
  if (r.major < 1) {
    r.keepAlive = false;
  } else if (r.major == 1 && r.minor == 0) {
    r.keepAlive =
        syntax::valuesHaveToken(connection, "keep-alive") && !syntax::valuesHaveToken(connection, "close");
  } else {
    r.keepAlive = !syntax::valuesHaveToken(connection, "close");
  }

  r.contentLength = 0;
  const bool noBody = method_ == "HEAD" || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  if (noBody) {
    r.framing = Framing::none;
  } else if (chunked) {
    // A Content-Length beside chunked coding is ignored.
    r.framing = Framing::chunked;
  } else if (!lengths.empty()) {
    if (!parseLength(lengths.front(), r.contentLength)) return HeadError::badContentLength;
    r.framing = r.contentLength > 0 ? Framing::length : Framing::none;
  } else {
    // Only the end of the connection ends such a body.
    r.framing = Framing::untilClose;
    r.keepAlive = false;
  }
  return HeadError::ok;
}

}  // namespace korvel::http
