#pragma once

#include <cstddef>
#include <string>

#include "util/result.hpp"

namespace korvel {

// The whole content of a regular file of at most maxBytes: one open
// (non-blocking, so a FIFO put in the file's place cannot hold the caller),
// reads until the end into a stack buffer, one close, nothing kept open and
// nothing cached. Anything but a regular file (a FIFO, a device, a socket, a
// directory) and a file over maxBytes are errors, so that neither the
// caller's thread nor its memory depends on what the path names. Errors name
// the operation, the path and the reason ("open /x: No such file or
// directory", "read /x: is a FIFO, not a regular file").
Result<std::string> readFile(const std::string& path, std::size_t maxBytes);

}  // namespace korvel
