// The chunked transfer coding: an incremental decoder that hands out the
// body's data as views into its input (no copy), and the pieces an encoder needs.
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
  // Trailer fields received after the last chunk (canonical names).
  const Header& trailers() const { return trailers_; }

 private:
  enum class Phase { sizeLine, data, dataEnd, trailer, finished, broken };
  Phase phase_ = Phase::sizeLine;
  std::uint64_t remaining_ = 0;   // data bytes left in the current chunk
  std::string line_;              // the size line, data CRLF or trailer line being read
  std::size_t trailerBytes_ = 0;  // bytes of the trailer section so far
  Header trailers_;
};

// "1a2b\r\n" for a chunk of n bytes (n > 0); the data and kChunkDataEnd follow it.
std::string chunkSizeLine(std::size_t n);
inline constexpr std::string_view kChunkDataEnd = "\r\n";

}  // namespace korvel::http
