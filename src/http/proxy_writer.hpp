// Writes a request head in proxy form, the way the gateway receives a
// forwarded request: absolute URI in the request line, then Host,
// User-Agent, framing fields and every remaining field in sorted order.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.hpp"
#include "http/message.hpp"
#include "util/result.hpp"

namespace korvel::http {

// The fields the writer puts on lines of its own: they are never copied
// from the request's header fields.
inline constexpr std::array<std::string_view, 5> writtenFields = {"Host", "User-Agent", "Content-Length",
                                                                  "Transfer-Encoding", "Trailer"};

// True when name is one of writtenFields.
bool isWrittenField(std::string_view name);

// Each CR and LF becomes a space, and SP, HTAB, CR and LF are trimmed from
// both ends, so that no value can break a line on the wire.
std::string sanitizeFieldValue(std::string_view value);

// The head of req, a request as the parser left it, ending with the empty
// line. Fails with an Error when the
// host is not a valid host value, or the request line would carry a control byte.
Result<std::string> writeProxyHead(const Request& req, std::string_view defaultUserAgent);

// The end of a re-chunked body: "0\r\n", the received trailer fields whose
// names were declared (declared: canonical names joined by ",", as
// Request::trailerNames; written sorted by name), and "\r\n".
std::string writeLastChunk(std::string_view declared, const Header& received);

// The host in its IDNA ASCII form (name and optional port); an error when a
// non-ASCII name has no valid ASCII form.
Result<std::string> punycodeHostPort(std::string_view hostport);

}  // namespace korvel::http
