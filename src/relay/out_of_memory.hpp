// What the relay does when memory runs out: one policy for every thread and
// every path. The first allocation that fails writes one ERROR "out of
// memory" line and ends the process with status 1, so that its supervisor
// starts a fresh one (the units restart on failure). No allocation failure
// is ever unwound through the engine: a half-built connection or a task
// frame that cannot be made never leaves another task holding what it freed.
#pragma once

#include "log/logger.hpp"

namespace korvel {

// Installs the policy, with log for its line. Call it once, early in main.
void exitWhenOutOfMemory(log::Logger& log);

}  // namespace korvel
