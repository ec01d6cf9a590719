// The text a scrape of the metrics endpoint gets: every loop's counts
// summed, the logger's dropped lines, the process's own figures and the
// build. No family names a destination: the counts stay aggregate.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "metrics/counts.hpp"

namespace korvel::metrics {

// The standard process_* figures.
struct ProcessFigures {
  std::uint64_t openFds = 0;
  std::uint64_t maxFds = 0;
  std::uint64_t residentBytes = 0;
  std::uint64_t virtualBytes = 0;
  double cpuSeconds = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
};

// Read from /proc and the resource limits; a figure that cannot be read
// stays zero.
ProcessFigures readProcess();

struct ReportInputs {
  std::span<const Counts* const> loops;
  ProcessFigures process;
  std::string_view version;  // as the start-up line shows it
  std::string_view commit;   // the whole commit identifier, or empty
  std::uint64_t logLinesDropped = 0;
  bool readyConnections = false;  // the ready-connection families are written only when that is on
};

std::string report(const ReportInputs& in);

}  // namespace korvel::metrics
