// What reaches the gateway, with a token that varies (it comes from a file
// outside the relay's control): the tunnel request for an accepted CONNECT,
// and for any other accepted request the proxy-form head after forward
// mode's rewrite. Besides the wire checks shared with the request-head
// target, the client's remaining fields must all arrive, in the documented
// order, and the written head must read back with the same framing. The end
// of a re-chunked body (writeLastChunk) is checked against the chunked
// decoder.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "http/gateway_request.hpp"
#include "http/proxy_writer.hpp"
#include "util/text.hpp"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

// The fields forward mode passes through: everything but the ones the
// writer replaces by lines of its own, sorted by name, values of one name in
// the order received.
struct Expected {
  std::string name, value;
};

std::vector<Expected> expectedRest(const http::Request& req) {
  std::vector<Expected> rest;
  for (const http::Field& f : req.header.fields()) {
    if (!http::isWrittenField(f.name))
      rest.push_back({std::string(f.name), http::sanitizeFieldValue(f.value)});
  }
  std::stable_sort(rest.begin(), rest.end(),
                   [](const Expected& a, const Expected& b) { return a.name < b.name; });
  return rest;
}

void checkFields(const std::vector<HeadLine>& lines, const http::Request& req, std::string_view head) {
  std::size_t i = 1;  // after Host
  if (req.header.has("User-Agent")) {
    std::string ua = http::sanitizeFieldValue(req.header.get("User-Agent"));
    if (!ua.empty()) {
      FUZZ_CHECK(i < lines.size() && lines[i].name == "User-Agent" && lines[i].value == ua, head);
      ++i;
    }
  } else {
    FUZZ_CHECK(i < lines.size() && lines[i].name == "User-Agent" && lines[i].value == http::kRelayUserAgent,
               head);
    ++i;
  }
  while (i < lines.size() && (lines[i].name == "Content-Length" || lines[i].name == "Transfer-Encoding" ||
                              lines[i].name == "Trailer")) {
    ++i;
  }
  std::vector<Expected> rest = expectedRest(req);
  FUZZ_CHECK(lines.size() - i == rest.size(), head);
  for (const Expected& f : rest) {
    FUZZ_CHECK(lines[i].name == f.name && lines[i].value == f.value, head);
    ++i;
  }
  if (req.framing == http::Framing::chunked && !req.trailerNames.empty()) {
    bool found = false;
    for (const HeadLine& l : lines) found = found || (l.name == "Trailer" && l.value == req.trailerNames);
    FUZZ_CHECK(found, head);
  }
}

// Reads the written head back with the relay's own parser: a gateway that
// reads it as strictly must see the same method and framing.
void checkReadsBack(std::string_view head, const http::Request& req) {
  http::RequestParser parser;
  HeadOutcome o = feedHead(parser, head, Splitter(head, 0));
  // A target the writer prints in a shape no request may have (an opaque
  // part alone, or a host with a raw "%") fails only the target check.
  if (o.state == http::ParseState::failed) {
    FUZZ_CHECK(o.error == http::HeadError::badTarget, head);
    return;
  }
  FUZZ_CHECK(o.state == http::ParseState::done && o.consumed == head.size(), head);
  const http::Request& back = parser.request();
  FUZZ_CHECK(back.method == req.method, head);
  FUZZ_CHECK(back.framing == req.framing && back.contentLength == req.contentLength, head);
  FUZZ_CHECK(back.trailerNames == req.trailerNames, head);
  FUZZ_CHECK(back.header.count("Proxy-Authorization") == 1 && back.header.count("Connection") == 1, head);
}

// The last chunk with the trailers that arrived (here: the request's own
// fields stand in for them) must decode to exactly the declared ones.
void checkLastChunk(const http::Request& req, std::string_view input) {
  std::string last = http::writeLastChunk(req.trailerNames, req.header);
  http::ChunkedDecoder decoder;
  auto step = decoder.feed(last);
  FUZZ_CHECK(step.state == http::ChunkedDecoder::State::done && step.consumed == last.size(), last);
  const http::Header& got = decoder.trailers();
  const std::vector<std::string_view> declared = splitNames(req.trailerNames);
  for (const http::Field& f : got.fields()) {
    FUZZ_CHECK(std::binary_search(declared.begin(), declared.end(), f.name), last);
  }
  for (std::string_view name : declared) {
    std::vector<std::string_view> sent = req.header.values(name);
    std::vector<std::string_view> back = got.values(name);
    FUZZ_CHECK(sent.size() == back.size(), input);
    for (std::size_t i = 0; i < sent.size(); ++i)
      FUZZ_CHECK(http::sanitizeFieldValue(sent[i]) == back[i], last);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider fdp(data, size);
  // The token as the relay reads it: the file's content without surrounding
  // white space, never empty.
  std::string raw = fdp.ConsumeRandomLengthString(80);
  std::string token(trimSpace(raw));
  if (token.empty()) token = "t";
  std::string input = fdp.ConsumeRemainingBytesAsString();

  http::RequestParser parser;
  HeadOutcome o = feedHead(parser, input, Splitter(input, 0));
  if (o.state != http::ParseState::done) return 0;
  http::Request req = parser.request();
  if (req.framing == http::Framing::chunked) checkLastChunk(req, input);
  const bool clean = std::none_of(token.begin(), token.end(), [](char c) { return isCtl(c) && c != '\t'; });
  auto head = whatReachesTheGateway(req, token, input);
  if (!head) return 0;
  std::vector<HeadLine> lines = checkGatewayHead(*head, req, token, clean);
  checkFields(lines, req, *head);
  if (clean) checkReadsBack(*head, req);
  return 0;
}
