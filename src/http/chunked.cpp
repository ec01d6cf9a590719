// The chunked transfer coding. The decoder is strict about the framing
// bytes (CRLF after the size line and after the data, bounded size lines and
// trailers) because a peer that framed its body differently from how we read
// it could slip a second request past us.
#include "http/chunked.hpp"

#include <cstdio>

#include "http/syntax.hpp"

namespace korvel::http {

namespace {

// A size line, CRLF included, longer than this is refused; real ones are a
// few bytes plus rarely used extensions.
constexpr std::size_t kMaxSizeLine = 4096;
constexpr std::size_t kMaxTrailerBytes = 64 * 1024;
constexpr std::size_t kMaxSizeDigits = 16;

// "hex [BWS ; extensions]" without its CRLF.
bool parseSizeLine(std::string_view line, std::uint64_t& size) {
  std::size_t i = 0;
  size = 0;
  while (i < line.size() && syntax::isHex(line[i])) {
    if (i == kMaxSizeDigits) return false;
    size = size << 4 | syntax::hexValue(line[i]);
    ++i;
  }
  if (i == 0) return false;
  std::string_view rest = line.substr(i);
  if (rest.empty()) return true;
  // White space may only precede an extension.
  std::size_t semi = rest.find_first_not_of(" \t");
  if (semi == std::string_view::npos || rest[semi] != ';') return false;
  // The extensions are ignored; they only must not hide a line break.
  return rest.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

ChunkedDecoder::Step ChunkedDecoder::feed(std::string_view in) {
  std::size_t pos = 0;
  auto fail = [&] {
    phase_ = Phase::broken;
    return Step{State::failed, pos, {}};
  };
  while (true) {
    switch (phase_) {
      case Phase::finished:
        return {State::done, pos, {}};
      case Phase::broken:
        return {State::failed, pos, {}};

      case Phase::sizeLine: {
        if (pos == in.size()) return {State::needMore, pos, {}};
        std::size_t lf = in.find('\n', pos);
        std::size_t end = lf == std::string_view::npos ? in.size() : lf + 1;
        if (end - pos > kMaxSizeLine - line_.size()) return fail();
        line_.append(in.substr(pos, end - pos));
        pos = end;
        if (lf == std::string_view::npos) return {State::needMore, pos, {}};
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return fail();
        std::uint64_t size = 0;
        if (!parseSizeLine(std::string_view(line_).substr(0, line_.size() - 2), size)) return fail();
        line_.clear();
        if (size == 0) {
          phase_ = Phase::trailer;
        } else {
          remaining_ = size;
          phase_ = Phase::data;
        }
        break;
      }

      case Phase::data: {
        if (pos == in.size()) return {State::needMore, pos, {}};
        std::size_t n = in.size() - pos;
        if (remaining_ < n) n = static_cast<std::size_t>(remaining_);
        std::string_view data = in.substr(pos, n);
        pos += n;
        remaining_ -= n;
        if (remaining_ == 0) phase_ = Phase::dataEnd;
        return {State::data, pos, data};
      }

      case Phase::dataEnd: {
        // Exactly CRLF after the data, judged byte by byte.
        while (line_.size() < 2 && pos < in.size()) {
          char c = in[pos++];
          if (c != (line_.empty() ? '\r' : '\n')) return fail();
          line_.push_back(c);
        }
        if (line_.size() < 2) return {State::needMore, pos, {}};
        line_.clear();
        phase_ = Phase::sizeLine;
        break;
      }

      case Phase::trailer: {
        // Trailer lines follow the header-line rules, under a cap of their own.
        if (pos == in.size()) return {State::needMore, pos, {}};
        auto append = [](std::string& line, std::string_view bytes) { line.append(bytes); };
        switch (syntax::takeLine(in, pos, line_, trailerBytes_, kMaxTrailerBytes, append)) {
          case syntax::LineStatus::partial:
            return {State::needMore, pos, {}};
          case syntax::LineStatus::tooLarge:
          case syntax::LineStatus::badEnding:
            return fail();
          case syntax::LineStatus::complete:
            break;
        }
        if (line_.empty()) {
          phase_ = Phase::finished;
          return {State::done, pos, {}};
        }
        if (syntax::addFieldLine(line_, trailers_) != syntax::FieldLineError::ok) return fail();
        line_.clear();
        break;
      }
    }
  }
}

std::string chunkSizeLine(std::size_t n) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return std::string(buf, static_cast<std::size_t>(len));
}

}  // namespace korvel::http
