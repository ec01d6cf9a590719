// Values fixed when the executable is built (generated at build time).
#pragma once

namespace korvel::build {

extern const char* const version;  // "v0.1.0"
extern const char* const commit;   // 40 hex digits, or empty outside a git checkout
extern const char* const date;     // UTC, "2006-01-02T15:04:05Z"

}  // namespace korvel::build
