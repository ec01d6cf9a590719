#include "relay/relay.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace korvel {

// Read on every proxied connection so that a replaced file takes effect at
// once; never cached, never logged.
Result<std::string> relay::token() const {
  auto content = readFile(tokenFile);
  if (!content) return content.error();
  std::string_view trimmed = trimSpace(*content);
  if (trimmed.empty()) return Error{"token file is empty"};
  return std::string(trimmed);
}

}  // namespace korvel
