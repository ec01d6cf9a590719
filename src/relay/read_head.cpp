#include "relay/read_head.hpp"

namespace korvel {

net::awaitable<bool> readHead(net::BufferedReader& reader, http::HeadReader& parser,
                              net::Deadline* deadline) {
  for (;;) {
    std::string_view in = reader.buffered();
    if (!in.empty()) {
      http::ParseStep step = parser.feed(in);
      reader.consume(step.consumed);
      if (step.state == http::ParseState::done) co_return true;
      if (step.state == http::ParseState::failed) co_return false;
    }
    // The parser has copied what it took, so the reader need not hold a
    // buffer while the client takes its time.
    if (co_await reader.fillLean(deadline)) co_return false;
  }
}

}  // namespace korvel
