// The head of a gateway's reply: status line, and the body's framing by the
// ordinary rules for responses.
#include <algorithm>

#include "http/head_parser.hpp"
#include "http/head_rules.hpp"
#include "http/syntax.hpp"

namespace korvel::http {

using namespace rules;

HeadError ResponseParser::startLine(std::string_view line) {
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
  if (interim_ == Interim::skip && response_.status == 101) return HeadError::unaskedSwitch;
  return HeadError::ok;
}

HeadError ResponseParser::endOfHead() {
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

HeadError ResponseParser::fieldLine(std::string_view line) { return addFieldLine(line, response_.header); }

bool ResponseParser::wanted() {
  if (interim_ == Interim::keep || response_.status / 100 != 1) return true;
  // An interim reply tells nothing about the final one: its fields go too.
  response_ = Response();
  ++interimSkipped_;
  return false;
}

}  // namespace korvel::http
