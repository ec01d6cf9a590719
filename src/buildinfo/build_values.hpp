// Values fixed when the executable is built (generated at build time).
#pragma once

namespace korvel::build {

extern const char* const version;  // "v0.1.0"
extern const char* const commit;   // 40 hex digits; empty outside a git checkout, and in a
                                   // modified one, whose recorded revision is marked "-dirty"
extern const char* const date;     // UTC, "2006-01-02T15:04:05Z"

}  // namespace korvel::build
