// The client's request head, as the relay reads it from an untrusted
// sandbox. The same bytes must give the same result however the reads split
// them; an accepted head must be self-consistent; and what the relay would
// then send the gateway (the tunnel's CONNECT or the rewritten forwarded
// request) must carry exactly our credentials and nothing the client could
// smuggle past them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common.hpp"
#include "http/proxy_writer.hpp"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

constexpr std::string_view kToken = "fuzz-token-Zq7";

void checkAccepted(const http::Request& r, std::string_view in, std::size_t consumed) {
  // The head ends with its empty line; bytes after it are the body's.
  std::string_view head = in.substr(0, consumed);
  FUZZ_CHECK(head.ends_with("\n\n") || head.ends_with("\n\r\n"), in);

  FUZZ_CHECK(!r.method.empty(), in);
  for (unsigned char c : r.method) FUZZ_CHECK(isTokenByte(c), in);
  FUZZ_CHECK(r.major >= 0 && r.major <= 9 && r.minor >= 0 && r.minor <= 9, in);
  FUZZ_CHECK(!r.header.has("Host"), in);
  for (const http::Field& f : r.header.fields()) {
    FUZZ_CHECK(!f.name.empty() && http::canonicalName(f.name) == f.name, in);
    for (unsigned char c : f.name) FUZZ_CHECK(isTokenByte(c), in);
    for (unsigned char c : f.value) FUZZ_CHECK(!isCtl(c) || c == '\t', in);
    if (!f.value.empty()) {
      FUZZ_CHECK(f.value.front() != ' ' && f.value.front() != '\t', in);
      FUZZ_CHECK(f.value.back() != ' ' && f.value.back() != '\t', in);
    }
  }
  for (unsigned char c : r.host) FUZZ_CHECK(!isCtl(c), in);

  // Framing is decided once, unambiguously.
  const std::size_t te = r.header.count("Transfer-Encoding");
  const std::size_t cl = r.header.count("Content-Length");
  switch (r.framing) {
    case http::Framing::chunked:
      FUZZ_CHECK(te == 1 && cl == 0, in);
      FUZZ_CHECK(equalFold(r.header.get("Transfer-Encoding"), "chunked"), in);
      break;
    case http::Framing::length:
      FUZZ_CHECK(te == 0 && cl >= 1 && r.contentLength > 0, in);
      for (std::string_view v : r.header.values("Content-Length")) {
        FUZZ_CHECK(v == std::to_string(r.contentLength) || (isDigits(v) && v.front() == '0'), in);
      }
      break;
    case http::Framing::none:
      FUZZ_CHECK(te == 0 && r.contentLength == 0, in);
      break;
    case http::Framing::untilClose:
      FUZZ_CHECK(false, in);  // a request body never runs to the end of the connection
  }
  const std::vector<std::string_view> names = splitNames(r.trailerNames);
  for (std::size_t i = 0; i < names.size(); ++i) {
    FUZZ_CHECK(names[i] != "Content-Length" && names[i] != "Transfer-Encoding" && names[i] != "Trailer", in);
    // Canonical, sorted and without duplicates.
    FUZZ_CHECK(!names[i].empty() && http::canonicalName(names[i]) == names[i], in);
    if (i > 0) FUZZ_CHECK(names[i - 1] < names[i], in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  http::RequestParser whole, bytewise, pieces;
  HeadOutcome a = feedHead(whole, in, Splitter(in, 0));
  HeadOutcome b = feedHead(bytewise, in, Splitter(in, 1));
  HeadOutcome c = feedHead(pieces, in, Splitter(in, 23));
  // However the reads split the stream, the result is the same.
  FUZZ_CHECK(a.state == b.state && a.state == c.state, in);
  FUZZ_CHECK(a.error == b.error && a.error == c.error, in);
  if (a.state != http::ParseState::done) return 0;
  FUZZ_CHECK(a.consumed == b.consumed && a.consumed == c.consumed, in);
  FUZZ_CHECK(sameRequest(whole.request(), bytewise.request()), in);
  FUZZ_CHECK(sameRequest(whole.request(), pieces.request()), in);

  http::Request& req = whole.request();
  checkAccepted(req, in, a.consumed);

  if (auto head = whatReachesTheGateway(req, kToken, in)) checkGatewayHead(*head, req, kToken, true);
  return 0;
}
