// The gateway's reply head, which tunnel mode reads after its CONNECT (and
// which a hostile or broken gateway controls entirely). The result must not
// depend on how the reads split the stream, the framing must follow from
// the status, method and fields, and a refusal's body is then read by the
// same reader tunnel mode uses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common.hpp"
#include "http/refusal_body.hpp"
#include "http/status.hpp"

using namespace korvel;
using namespace korvel::fuzz;

namespace {

constexpr std::string_view kMethods[] = {"CONNECT", "GET", "HEAD", "POST"};

bool hasToken(const http::Header& h, std::string_view name, std::string_view token) {
  for (std::string_view v : h.values(name)) {
    while (true) {
      std::size_t comma = v.find(',');
      std::string_view e = v.substr(0, comma);
      while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
      while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
      if (equalFold(e, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

void checkAccepted(const http::Response& r, std::string_view method, std::string_view in,
                   std::size_t consumed) {
  std::string_view head = in.substr(0, consumed);
  FUZZ_CHECK(head.ends_with("\n\n") || head.ends_with("\n\r\n"), in);
  FUZZ_CHECK(r.status >= 0 && r.status <= 999, in);
  for (const http::Field& f : r.header.fields()) {
    for (unsigned char c : f.value) FUZZ_CHECK(!isCtl(c) || c == '\t', in);
  }
  // The phrase the relay would put in its own status line for this code.
  for (char c : http::reasonPhrase(r.status)) FUZZ_CHECK(!isCtl(static_cast<unsigned char>(c)), in);

  const bool noBody = method == "HEAD" || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  const std::size_t te = r.header.count("Transfer-Encoding");
  switch (r.framing) {
    case http::Framing::none:
      FUZZ_CHECK(noBody || r.contentLength == 0, in);
      FUZZ_CHECK(noBody || te == 0, in);
      break;
    case http::Framing::length:
      FUZZ_CHECK(!noBody && te == 0 && r.contentLength > 0, in);
      break;
    case http::Framing::chunked:
      FUZZ_CHECK(!noBody && te == 1 && equalFold(r.header.get("Transfer-Encoding"), "chunked"), in);
      break;
    case http::Framing::untilClose:
      // Only the end of the connection ends such a body: never kept alive.
      FUZZ_CHECK(!noBody && te == 0 && !r.header.has("Content-Length") && !r.keepAlive, in);
      break;
  }
  if (hasToken(r.header, "Connection", "close")) FUZZ_CHECK(!r.keepAlive, in);
  if (r.major == 1 && r.minor == 0 && !hasToken(r.header, "Connection", "keep-alive")) {
    FUZZ_CHECK(!r.keepAlive, in);
  }
}

// A refusal's body, read by the very reader tunnel mode uses: however the
// reads split the bytes, it keeps the same bytes for the client (no more
// than its limit), stops at the same place (unless the coding broke), never
// takes bytes it was not given, and stops short of what it was given only
// once it is done.
struct BodyOutcome {
  std::string body;
  std::size_t used = 0;
  bool done = false;
  bool broken = false;
};

BodyOutcome readBody(const http::Response& r, std::string_view in, std::size_t piece) {
  http::RefusalBody reader(r);
  BodyOutcome out;
  while (!reader.done() && out.used < in.size()) {
    std::string_view chunk = in.substr(out.used, piece);
    const std::size_t n = reader.feed(chunk);
    FUZZ_CHECK(n <= chunk.size(), in);
    out.used += n;
    if (n < chunk.size()) {
      FUZZ_CHECK(reader.done(), in);
      break;
    }
  }
  out.body = reader.body();
  out.done = reader.done();
  out.broken = reader.broken();
  FUZZ_CHECK(out.body.size() <= http::RefusalBody::kBodyLimit, in);
  return out;
}

void readBody(const http::Response& r, std::string_view in) {
  BodyOutcome whole = readBody(r, in, in.size() + 1);
  for (std::size_t piece : {std::size_t{1}, std::size_t{17}}) {
    BodyOutcome split = readBody(r, in, piece);
    FUZZ_CHECK(split.body == whole.body && split.done == whole.done && split.broken == whole.broken, in);
    // Where a broken chunked coding is noticed depends on the split; the
    // bytes after it are never used.
    if (!whole.broken) FUZZ_CHECK(split.used == whole.used, in);
  }
}

// The final reply past any interim ones, as tunnel mode reads it: the same
// however the reads split, never a 1xx, and the first head itself when that
// is no 1xx.
void checkFinal(std::string_view method, std::string_view in, const HeadOutcome& first,
                const http::Response& firstReply) {
  http::ResponseParser whole{std::string(method), http::Interim::skip};
  http::ResponseParser bytewise{std::string(method), http::Interim::skip};
  HeadOutcome a = feedHead(whole, in, Splitter(in, 0));
  HeadOutcome b = feedHead(bytewise, in, Splitter(in, 1));
  FUZZ_CHECK(a.state == b.state && a.error == b.error, in);
  if (first.state == http::ParseState::done && firstReply.status / 100 != 1) {
    FUZZ_CHECK(a.state == http::ParseState::done && a.consumed == first.consumed, in);
    FUZZ_CHECK(sameResponse(whole.response(), firstReply) && whole.interimSkipped() == 0, in);
  }
  if (a.state != http::ParseState::done) return;
  FUZZ_CHECK(a.consumed == b.consumed && sameResponse(whole.response(), bytewise.response()), in);
  FUZZ_CHECK(whole.response().status / 100 != 1 && a.consumed <= http::kMaxHeadBytes, in);
  checkAccepted(whole.response(), method, in, a.consumed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view method = kMethods[data[0] % std::size(kMethods)];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::ResponseParser whole{std::string(method)}, bytewise{std::string(method)}, pieces{std::string(method)};
  HeadOutcome a = feedHead(whole, in, Splitter(in, 0));
  HeadOutcome b = feedHead(bytewise, in, Splitter(in, 1));
  HeadOutcome c = feedHead(pieces, in, Splitter(in, 17));
  FUZZ_CHECK(a.state == b.state && a.state == c.state, in);
  FUZZ_CHECK(a.error == b.error && a.error == c.error, in);
  checkFinal(method, in, a, whole.response());
  if (a.state != http::ParseState::done) return 0;
  FUZZ_CHECK(a.consumed == b.consumed && a.consumed == c.consumed, in);
  FUZZ_CHECK(sameResponse(whole.response(), bytewise.response()), in);
  FUZZ_CHECK(sameResponse(whole.response(), pieces.response()), in);

  checkAccepted(whole.response(), method, in, a.consumed);
  readBody(whole.response(), in.substr(a.consumed));
  return 0;
}
