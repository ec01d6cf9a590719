// The body of a gateway's refusal of a tunnel, read as its framing says:
// the first kBodyLimit bytes are kept for the client. Past them, a body that
// would leave the gateway's connection open (chunked, or a length on a reply
// kept alive) is read and dropped up to kDrainBytes, so the gateway sees its
// reply taken; a body that runs until the connection closes is not read
// further. Pure: the caller feeds the bytes it reads and bounds the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/chunked.hpp"
#include "http/message.hpp"

namespace korvel::http {

class RefusalBody {
 public:
  static constexpr std::size_t kBodyLimit = 4096;
  static constexpr std::uint64_t kDrainBytes = 64 * 1024;

  explicit RefusalBody(const Response& reply);

  // Takes bytes that follow what was fed before; returns how many it used.
  // Bytes past the end of the body are left unused.
  std::size_t feed(std::string_view in);
  // Nothing more is to be read: the body ended (or broke), or enough of it
  // was read. Reading stops too when the source ends or fails.
  bool done() const { return done_; }
  // What the client gets: at most kBodyLimit bytes of the body's data.
  const std::string& body() const { return body_; }
  // The chunked coding broke: reading stopped there, at a point that depends
  // on how the bytes were split, and the rest goes unread.
  bool broken() const { return broken_; }

 private:
  bool chunked_;
  bool drains_;         // past the kept bytes, the rest is read and dropped
  std::uint64_t left_;  // for a length or until-close body: bytes still to come
  std::uint64_t drained_ = 0;
  bool done_ = false;
  bool broken_ = false;
  ChunkedDecoder decoder_;
  std::string body_;
};

}  // namespace korvel::http
