#pragma once

#include <string>

#include "util/result.hpp"

namespace korvel {

// The whole content of a regular file: one open, reads into a stack buffer
// (one read for a file under 4 KiB), one close, nothing kept open and
// nothing cached. Errors name the operation, the path and the system's
// reason ("open /x: No such file or directory").
Result<std::string> readFile(const std::string& path);

}  // namespace korvel
