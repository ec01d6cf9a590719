// The chunked decoder and the pieces forward mode re-encodes a body with
// (closeChunk per read, writeLastChunk at the end). A body decoded,
// re-encoded with other chunk sizes and decoded again must give back the
// same bytes and the declared trailers; the decoder's result must not depend
// on how the reads split the stream, nor on whether its data is handed out
// (as views into what it was fed) or gathered into a buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "http/proxy_writer.hpp"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

using State = http::ChunkedDecoder::State;

struct Decoded {
  State state = State::needMore;
  std::string body;
  std::vector<std::size_t> pieces;  // sizes of the data pieces handed out
  http::Header trailers;
  std::size_t consumed = 0;
};

Decoded decode(std::string_view in, Splitter split) {
  Decoded out;
  http::ChunkedDecoder decoder;
  std::size_t pos = 0;  // start of the bytes not yet consumed
  std::size_t end = 0;  // end of the bytes delivered so far
  while (true) {
    if (pos == end) {
      if (end == in.size()) break;
      end += split.next(in.size() - end);
    }
    std::string_view window = in.substr(pos, end - pos);
    auto step = decoder.feed(window);
    FUZZ_CHECK(step.consumed <= window.size(), in);
    pos += step.consumed;
    if (step.state == State::data) {
      FUZZ_CHECK(!step.data.empty(), in);
      // Data is handed out in place, never copied.
      FUZZ_CHECK(step.data.data() >= window.data() &&
                     step.data.data() + step.data.size() <= window.data() + window.size(),
                 in);
      out.body.append(step.data);
      out.pieces.push_back(step.data.size());
      continue;
    }
    if (step.state == State::needMore) {
      FUZZ_CHECK(pos == end, in);
      continue;
    }
    out.state = step.state;
    // Once ended, the decoder stays where it is.
    auto again = decoder.feed("5\r\nhello\r\n");
    FUZZ_CHECK(again.state == step.state && again.consumed == 0, in);
    break;
  }
  out.trailers = decoder.trailers();
  out.consumed = pos;
  return out;
}

// The same stream through feedInto, which gathers the data into a buffer of
// the caller's (after what it already holds) instead of handing it out.
Decoded decodeInto(std::string_view in, Splitter split) {
  Decoded out;
  http::ChunkedDecoder decoder;
  std::size_t pos = 0;
  std::size_t end = 0;
  while (true) {
    if (pos == end) {
      if (end == in.size()) break;
      end += split.next(in.size() - end);
    }
    std::string_view window = in.substr(pos, end - pos);
    std::string gathered = "kept";
    auto step = decoder.feedInto(window, gathered);
    FUZZ_CHECK(step.consumed <= window.size() && step.data.empty() && step.state != State::data, in);
    FUZZ_CHECK(gathered.starts_with("kept") && gathered.size() - 4 <= step.consumed, in);
    out.body.append(gathered, 4);
    pos += step.consumed;
    if (step.state == State::needMore) {
      FUZZ_CHECK(pos == end, in);
      continue;
    }
    out.state = step.state;
    auto again = decoder.feedInto("5\r\nhello\r\n", gathered);
    FUZZ_CHECK(again.state == step.state && again.consumed == 0, in);
    break;
  }
  out.trailers = decoder.trailers();
  out.consumed = pos;
  return out;
}

std::vector<std::string> namesOf(const http::Header& h) {
  std::vector<std::string> names;
  for (const http::Field& f : h.fields()) names.emplace_back(f.name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A chunk size line must be plain lower-case hex without leading zeros, and
// read back as the same size.
void checkSizeLine(std::size_t n) {
  std::string line = http::chunkSizeLine(n);
  FUZZ_CHECK(line.size() >= 3 && line.ends_with("\r\n"), line);
  std::string_view digits = std::string_view(line).substr(0, line.size() - 2);
  FUZZ_CHECK(digits.size() == 1 || digits.front() != '0', line);
  std::uint64_t v = 0;
  for (char c : digits) {
    FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), line);
    v = v << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  FUZZ_CHECK(v == n, line);
  http::ChunkedDecoder decoder;
  auto step = decoder.feed(line);
  FUZZ_CHECK(step.state == State::needMore && step.consumed == line.size(), line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Splitter rng(in, 0);

  Decoded whole = decode(in, Splitter(in, 0));
  Decoded bytewise = decode(in, Splitter(in, 1));
  Decoded pieces = decode(in, Splitter(in, 29));
  // Gathered, as forward mode decodes, the result is the same too.
  Decoded gatheredWhole = decodeInto(in, Splitter(in, 0));
  Decoded gatheredBytewise = decodeInto(in, Splitter(in, 1));
  Decoded gatheredPieces = decodeInto(in, Splitter(in, 29));
  for (const Decoded* d : {&bytewise, &pieces, &gatheredWhole, &gatheredBytewise, &gatheredPieces}) {
    FUZZ_CHECK(d->state == whole.state, in);
    FUZZ_CHECK(d->body == whole.body, in);
    FUZZ_CHECK(sameFields(d->trailers, whole.trailers), in);
    if (whole.state == State::done) FUZZ_CHECK(d->consumed == whole.consumed, in);
  }
  checkSizeLine(static_cast<std::size_t>(rng.random()) | 1);
  checkSizeLine(static_cast<std::size_t>(rng.random() >> (rng.random() % 64)) | 1);
  if (whole.state != State::done) return 0;

  // Re-encode as forward mode does: one chunk per read, built in place by
  // closeChunk, here cut in other sizes than they arrived in, then the last
  // chunk with the trailers whose names were declared (all of them, or
  // every other one).
  std::vector<std::string> received = namesOf(whole.trailers);
  std::vector<std::string> declared;
  std::string declaredList;
  const bool all = rng.random() % 2 == 0;
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (all || i % 2 == 0) {
      declared.push_back(received[i]);
      declaredList += (declaredList.empty() ? "" : ",") + received[i];
    }
  }
  std::string encoded;
  Splitter cut(in, 1 + rng.random() % 300);
  for (std::size_t pos = 0; pos < whole.body.size();) {
    std::size_t n = cut.next(whole.body.size() - pos);
    std::string chunk(http::kChunkHeadRoom, '\0');
    chunk.append(whole.body, pos, n);
    const std::size_t start = http::closeChunk(chunk);
    FUZZ_CHECK(
        std::string_view(chunk).substr(start) == http::chunkSizeLine(n) + whole.body.substr(pos, n) + "\r\n",
        chunk);
    encoded.append(chunk, start);
    pos += n;
  }
  std::string empty(http::kChunkHeadRoom, '\0');
  FUZZ_CHECK(http::closeChunk(empty) == empty.size(), in);
  encoded += http::writeLastChunk(declaredList, whole.trailers);
  encoded += "GET / HTTP/1.1\r\n";  // whatever follows the body is not the body's

  const std::size_t bodyEnd = encoded.size() - 16;
  for (std::size_t maxPiece : {0u, 1u}) {
    Decoded again = decode(encoded, Splitter(encoded, maxPiece));
    FUZZ_CHECK(again.state == State::done && again.consumed == bodyEnd, encoded);
    FUZZ_CHECK(again.body == whole.body, encoded);
    FUZZ_CHECK(namesOf(again.trailers) == declared, encoded);
    for (const std::string& name : declared) {
      FUZZ_CHECK(again.trailers.values(name) == whole.trailers.values(name), encoded);
    }
  }
  return 0;
}
