#pragma once

#include "http/head_parser.hpp"
#include "net/buffered_reader.hpp"

namespace korvel {

// Reads through reader until parser has a whole message head: true when it
// has, false when the head is malformed or the connection ended or failed
// first (or the deadline, when there is one, passed). Bytes after the head
// stay in the reader.
net::awaitable<bool> readHead(net::BufferedReader& reader, http::HeadReader& parser,
                              net::Deadline* deadline = nullptr);

}  // namespace korvel
