// The bodies of the two failures that tunnel and forward mode answer, read
// from the failure table. Only there until those modes name their rows of
// the table themselves (plainError(conn, Failure)); then this file goes.
#pragma once

#include <string_view>

#include "relay/failures.hpp"

namespace korvel::responses {

inline constexpr std::string_view kBadResponse = ruleFor(Failure::badResponse).body;
inline constexpr std::string_view kWriteFailed = ruleFor(Failure::writeFailed).body;

}  // namespace korvel::responses
