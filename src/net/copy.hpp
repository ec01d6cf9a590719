// Moving bytes from one connection to another. Between two plain TCP sockets
// the bytes go through a kernel pipe with splice(2) and never enter user
// space; otherwise through one buffer per copy, sized for whole TLS records.
#pragma once

#include <cstdint>
#include <limits>
#include <system_error>

#include "net/buffered_reader.hpp"
#include "net/stream.hpp"

namespace korvel::net {

inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

struct CopyResult {
  std::error_code readError;   // eof when the source ended normally
  std::error_code writeError;
  std::uint64_t bytes = 0;
};

// Copies from src (first the bytes it has read ahead, then its stream) to dst
// until src ends, an error occurs, or limit bytes have been copied. With a
// limit, reaching it is success and readError stays empty.
awaitable<CopyResult> copy(BufferedReader& src, Stream& dst, std::uint64_t limit = kUnlimited);

}  // namespace korvel::net
