// The chunked transfer coding. The decoder is strict about the framing
// bytes (CRLF after the size line and after the data, bounded size lines and
// trailers) because a peer that framed its body differently from how we read
// it could slip a second request past us.
#include "http/chunked.hpp"

#include <array>
#include <cstdio>
#include <cstring>

#include "http/syntax.hpp"

namespace korvel::http {

namespace {

// A size line, CRLF included, longer than this is refused; real ones are a
// few bytes plus rarely used extensions.
constexpr std::size_t kMaxSizeLine = 4096;
constexpr std::size_t kMaxTrailerBytes = 64 * 1024;
constexpr std::size_t kMaxSizeDigits = 16;

// The value of each byte as a hex digit, -1 for the bytes that are none.
constexpr auto kHexDigit = [] {
  std::array<signed char, 256> digit{};
  for (int c = 0; c < 256; ++c) {
    digit[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                                      : -1;
  }
  return digit;
}();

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
        // A line that arrived whole is read where it lies.
        std::string_view line = in.substr(pos, end - pos);
        if (!line_.empty() || lf == std::string_view::npos) {
          line_.append(line);
          line = line_;
        }
        pos = end;
        if (lf == std::string_view::npos) return {State::needMore, pos, {}};
        if (line.size() < 2 || line[line.size() - 2] != '\r') return fail();
        std::uint64_t size = 0;
        if (!parseSizeLine(line.substr(0, line.size() - 2), size)) return fail();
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

ChunkedDecoder::Step ChunkedDecoder::feedInto(std::string_view in, std::string& out) {
  // Data never takes more room than the input that carried it.
  const std::size_t base = out.size();
  out.resize(base + in.size());
  char* const start = out.data() + base;
  char* at = start;
  std::size_t pos = 0;
  Step step{State::needMore, 0, {}};
  for (;;) {
    // After a piece feed() handed out, the CRLF that ends its chunk is
    // taken here, so that the chunks after it go the fast way again.
    if (phase_ == Phase::dataEnd && line_.empty() && in.size() - pos >= 2 && in[pos] == '\r' &&
        in[pos + 1] == '\n') {
      pos += 2;
      phase_ = Phase::sizeLine;
    }
    if (phase_ == Phase::sizeLine && line_.empty()) pos = wholeChunks(in, pos, at, start + in.size());
    step = feed(in.substr(pos));
    pos += step.consumed;
    if (step.state != State::data) break;
    std::memcpy(at, step.data.data(), step.data.size());
    at += step.data.size();
  }
  out.resize(base + static_cast<std::size_t>(at - start));
  return {step.state, pos, {}};
}

std::size_t ChunkedDecoder::wholeChunks(std::string_view in, std::size_t pos, char*& out,
                                        const char* outEnd) {
  // The shape of nearly every chunk, and the one that costs most a byte when
  // chunks are small. Whatever else comes (extensions, the last chunk, a
  // chunk cut off by the end of in, a fault) is left to feed(), which reads
  // the same bytes by the same rules.
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  char* at = out;  // a local copy: a char written through the caller's could alias the pointer itself
  while (pos < n) {
    const unsigned char* chunk = p + pos;
    const std::size_t left = n - pos;
    // A chunk of one byte, the one that costs most a byte, is known by its
    // fixed bytes alone: the next one's can then be looked at before this
    // one's size is worked out.
    if (left >= 6 && chunk[0] == '1' && chunk[1] == '\r' && chunk[2] == '\n' && chunk[4] == '\r' &&
        chunk[5] == '\n') {
      *at++ = static_cast<char>(chunk[3]);
      pos += 6;
      continue;
    }
    std::size_t i = 0;
    std::uint64_t size = 0;
    for (int digit; i < left && i < kMaxSizeDigits && (digit = kHexDigit[chunk[i]]) >= 0; ++i) {
      size = size << 4 | static_cast<unsigned>(digit);
    }
    if (i == 0 || size == 0 || left - i < 2 || chunk[i] != '\r' || chunk[i + 1] != '\n') break;
    i += 2;
    if (left - i < 2 || size > left - i - 2) break;
    const unsigned char* data = chunk + i;
    if (data[size] != '\r' || data[size + 1] != '\n') break;
    // Small chunks are copied 16 bytes at a time, a fixed size that needs no
    // call, where both buffers have that room.
    if (size <= 16 && n - (pos + i) >= 16 && outEnd - at >= 16) {
      std::memcpy(at, data, 16);
    } else {
      std::memcpy(at, data, size);
    }
    at += size;
    pos += i + size + 2;
  }
  out = at;
  return pos;
}

std::string chunkSizeLine(std::size_t n) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return std::string(buf, static_cast<std::size_t>(len));
}

std::size_t closeChunk(std::string& chunk) {
  const std::size_t data = chunk.size() - kChunkHeadRoom;
  if (data == 0) return chunk.size();
  const std::string line = chunkSizeLine(data);
  const std::size_t start = kChunkHeadRoom - line.size();
  chunk.replace(start, line.size(), line);
  chunk.append(kChunkDataEnd);
  return start;
}

}  // namespace korvel::http
