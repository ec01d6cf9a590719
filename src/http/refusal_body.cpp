/*
 * Consumes a reply body piece by piece across calls. Each pass of the loop in feed() clips the
 * input to what the current phase, keeping or draining, may still take, then runs it through the
 * chunk decoder or counts it off left_. Once done_ is set, which the constructor may already do,
 * feed() uses nothing more.
 */
#include "http/refusal_body.hpp"

#include <algorithm>
#include <limits>

namespace korvel::http {

// drains_ reads chunked_, so chunked_ must stay declared first.
RefusalBody::RefusalBody(const Response& reply)
    : chunked_(reply.framing == Framing::chunked),
      drains_(chunked_ || (reply.framing == Framing::length && reply.keepAlive)),
      left_(reply.framing == Framing::length ? reply.contentLength
                                             : std::numeric_limits<std::uint64_t>::max()),
      done_(reply.framing == Framing::none ||
            (reply.framing == Framing::length && reply.contentLength == 0)) {}

std::size_t RefusalBody::feed(std::string_view in) {
  std::size_t used = 0;
  while (!done_ && used < in.size()) {
    const bool full = body_.size() == kBodyLimit;
    if (full && (!drains_ || drained_ >= kDrainBytes)) {
      done_ = true;
      break;
    }
    // A body that is not drained is read no further than the kept bytes,
    // and draining stops at its bound, however much a read brought.
    std::string_view rest = in.substr(used);
    if (full) {
      rest = rest.substr(0, static_cast<std::size_t>(kDrainBytes - drained_));
    } else if (!drains_) {
      rest = rest.substr(0, kBodyLimit - body_.size());
    }
    std::string_view data;
    std::size_t n = 0;
    if (chunked_) {
      auto step = decoder_.feed(rest);
      n = step.consumed;
      if (step.state == ChunkedDecoder::State::data) data = step.data;
      if (step.state == ChunkedDecoder::State::done || step.state == ChunkedDecoder::State::failed)
        done_ = true;
      if (step.state == ChunkedDecoder::State::failed) broken_ = true;
    } else {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), left_));
      data = rest.substr(0, n);
      left_ -= n;
      if (left_ == 0) done_ = true;
    }
    // With 4000 bytes kept and 200 in data, 96 are added; once full, none are.
    body_.append(data.substr(0, kBodyLimit - body_.size()));
    // Counts input consumed, not decoded data.
    if (full) drained_ += n;
    used += n;
    if (n == 0) break;  // the decoder wants more than rest holds
  }
  // Input that runs out exactly at a bound leaves the loop before its own check; without this one,
  // done() would stay false until another feed.
  if (!done_ && body_.size() == kBodyLimit && (!drains_ || drained_ >= kDrainBytes)) done_ = true;
  return used;
}

}  // namespace korvel::http
