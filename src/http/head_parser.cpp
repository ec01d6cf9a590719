// Request and response heads, read line by line as bytes arrive. The
// parsers are strict where a lenient reading would let two HTTP stacks
// disagree about where a message ends (request smuggling): framing fields,
// white space before a colon, folded lines and bare CRs are refused.
#include "http/head_parser.hpp"

#include <algorithm>
#include <charconv>

#include "http/head_rules.hpp"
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
      case HeadError::unaskedSwitch:
        return "switching protocols without an upgrade asked for";
    }
    return "unknown head error";
  }
};

// Appends bytes to v, growing it by doubling as usual but never past the
// head's cap, which bounds every buffer of a head: a head just over a power
// of two then does not cost twice what it holds.
void appendCapped(std::vector<char>& v, std::string_view bytes) {
  std::size_t need = v.size() + bytes.size();
  if (need > v.capacity()) v.reserve(std::max(need, std::min(2 * v.capacity(), kMaxHeadBytes)));
  v.insert(v.end(), bytes.begin(), bytes.end());
}

}  // namespace

const std::error_category& headErrorCategory() {
  static const HeadErrorCategory category;
  return category;
}

std::error_code make_error_code(HeadError e) { return {static_cast<int>(e), headErrorCategory()}; }

}  // namespace korvel::http

namespace korvel::http::rules {

bool parseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || !v.starts_with("HTTP/") || !syntax::isDigit(v[5]) || v[6] != '.' ||
      !syntax::isDigit(v[7])) {
    return false;
  }
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

bool parseLength(std::string_view v, std::uint64_t& n) {
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return syntax::isDigit(c); })) return false;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size();
}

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

namespace {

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

}  // namespace

HeadError addFieldLine(std::string_view line, Header& header) {
  return fieldLineError(syntax::addFieldLine(line, header));
}

}  // namespace korvel::http::rules

namespace korvel::http {

ParseStep HeadReader::feed(std::string_view bytes) {
  if (state_ != ParseState::needMore) return {state_, 0};
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    switch (syntax::takeLine(bytes, pos, line_, total_, kMaxHeadBytes, appendCapped)) {
      case syntax::LineStatus::partial:
        return {ParseState::needMore, pos};
      case syntax::LineStatus::tooLarge:
        error_ = HeadError::tooLarge;
        state_ = ParseState::failed;
        return {state_, pos};
      case syntax::LineStatus::badEnding:
        error_ = HeadError::badLineEnding;
        state_ = ParseState::failed;
        return {state_, pos};
      case syntax::LineStatus::complete:
        if (finishLine() != ParseState::needMore) return {state_, pos};
        break;
    }
  }
  return {ParseState::needMore, pos};
}

ParseState HeadReader::finishLine() {
  // line_ keeps its room for the next line; each use below copies what it keeps.
  std::string_view line(line_.data(), line_.size());
  HeadError e = HeadError::ok;
  if (!sawStartLine_) {
    sawStartLine_ = true;
    e = startLine(line);
  } else if (line.empty()) {
    e = endOfHead();
    if (e == HeadError::ok) {
      if (wanted()) {
        state_ = ParseState::done;
      } else {
        sawStartLine_ = false;  // another head follows; total_ goes on counting
      }
    }
  } else {
    // Parsed into the message now, so a bad line fails the head at once.
    e = fieldLine(line);
  }
  line_.clear();
  if (e != HeadError::ok) {
    error_ = e;
    state_ = ParseState::failed;
  }
  // A parser that has finished holds no buffer of the wire's bytes any more.
  if (state_ != ParseState::needMore) line_ = std::vector<char>();
  return state_;
}

}  // namespace korvel::http
