// The chunked transfer coding: an incremental decoder that hands out the
// body's data as views into its input (no copy) or gathers it into a buffer
// of the caller's, and the pieces an encoder needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/header.hpp"

namespace korvel::http {

class ChunkedDecoder {
 public:
  enum class State { needMore, data, done, failed };
  struct Step {
    State state;
    std::size_t consumed;   // bytes of the input used by this call
    std::string_view data;  // with State::data: body bytes, a view into the input
  };

  // Feed bytes that follow what was consumed before. Returns at the first
  // piece of body data, at the end of the body (after the trailer section),
  // or when the input is used up.
  Step feed(std::string_view in);
  // The same decoding, as feed() called until it needs more, ends or fails,
  // with every piece of data appended to out: all of in that belongs to the
  // body in one call (state needMore, done or failed, no data view). Whole
  // chunks that lie in in are taken in one go rather than a call each, so
  // a body of many small chunks costs little more a byte than one of a few
  // large ones.
  Step feedInto(std::string_view in, std::string& out);
  // Trailer fields received after the last chunk (canonical names).
  const Header& trailers() const { return trailers_; }

 private:
  enum class Phase { sizeLine, data, dataEnd, trailer, finished, broken };
  // Takes the whole chunks ("hex CRLF data CRLF", nothing else on the size
  // line) that start at in[pos], before any byte of a size line was read,
  // writing their data at out (which may not pass outEnd); returns where the
  // first byte it left starts.
  std::size_t wholeChunks(std::string_view in, std::size_t pos, char*& out, const char* outEnd);

  Phase phase_ = Phase::sizeLine;
  std::uint64_t remaining_ = 0;   // data bytes left in the current chunk
  std::string line_;              // the size line, data CRLF or trailer line being read
  std::size_t trailerBytes_ = 0;  // bytes of the trailer section so far
  Header trailers_;
};

// "1a2b\r\n" for a chunk of n bytes (n > 0); the data and kChunkDataEnd follow it.
std::string chunkSizeLine(std::size_t n);
inline constexpr std::string_view kChunkDataEnd = "\r\n";

// A chunk built in place, so that its size line, data and CRLF leave in one
// write (one TLS record): data appended to chunk after kChunkHeadRoom bytes
// of room. closeChunk writes the size line at the end of that room and the
// CRLF after the data, and returns where the chunk starts in chunk; with no
// data there is no chunk, and it returns chunk.size().
inline constexpr std::size_t kChunkHeadRoom = 18;  // 16 hex digits and CRLF
std::size_t closeChunk(std::string& chunk);

}  // namespace korvel::http
