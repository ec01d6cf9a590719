// Rules that request and response heads share: versions, lengths,
// transfer codings and field lines.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/head_parser.hpp"
#include "http/header.hpp"

namespace korvel::http::rules {

// "HTTP/d.d"
bool parseVersion(std::string_view v, int& major, int& minor);
// Plain decimal digits that fit in 64 bits: no sign, no base prefix, no blanks.
bool parseLength(std::string_view v, std::uint64_t& n);
// Content-Length fields: all present values must agree, since two readers
// that picked different ones would frame the body differently.
HeadError contentLength(const Header& h, bool& present, std::uint64_t& n);
// Only a single "chunked" is understood; any other coding would leave the
// body's end unknown to us but maybe not to the next hop.
HeadError transferEncoding(const Header& h, bool& chunked);
// Parses one "name: value" line into header.
HeadError addFieldLine(std::string_view line, Header& header);

}  // namespace korvel::http::rules
