#pragma once

#include <string_view>

namespace korvel::http {

// The reason phrase the relay writes for a status code; empty for a code
// that has none.
std::string_view reasonPhrase(int code);

}  // namespace korvel::http
