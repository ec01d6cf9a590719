#include <algorithm>

#include "relay/relay.hpp"
#include "util/file.hpp"
#include "util/secret.hpp"
#include "util/text.hpp"

namespace korvel {

namespace {

// Far above any bearer token; what keeps a token file that is not one (a
// log, an image) from growing each connection's memory.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

// A byte that may not reach the gateway inside a field value. CR and LF are
// not among them: the request writer turns those into spaces, as it does in
// every field value.
bool isForbiddenControl(char c) {
  auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7f;
}

}  // namespace

// Read on every proxied connection so that a replaced file takes effect at
// once; never cached, never logged. It is read on the event loop. The file
// is opened non-blocking, so a FIFO put in its place cannot hold the open,
// and it must be a regular file. O_NONBLOCK does nothing for the read of a
// regular file, though: on a local file system it is quick, but on a network
// (NFS) or FUSE file system that stalls it blocks the loop, and every
// connection on it, for as long as the file system does.
Result<std::string> relay::token() const {
  auto content = readFile(tokenFile, kMaxTokenFileBytes);
  if (!content) return content.error();
  // The file's whole text holds the token too.
  Secret whole(std::move(*content));
  std::string_view trimmed = trimSpace(whole.view());
  if (trimmed.empty()) return Error{"token file is empty"};
  if (std::any_of(trimmed.begin(), trimmed.end(), isForbiddenControl)) {
    return Error{"token file holds a control byte"};
  }
  return std::string(trimmed);
}

}  // namespace korvel
