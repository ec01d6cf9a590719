// The process's own figures, as every Prometheus client library exports
// them, read from /proc/self and the resource limits.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "metrics/report.hpp"

namespace korvel::metrics {

namespace {

std::uint64_t countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // not the directory's own descriptor
}

// The whole of a small /proc file, or empty.
std::string readProc(const char* path) {
  std::string text;
  if (FILE* f = std::fopen(path, "re")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

}  // namespace

ProcessFigures readProcess() {
  ProcessFigures p;
  p.openFds = countOpenFds();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) p.maxFds = limit.rlim_cur;
  const long page = ::sysconf(_SC_PAGESIZE);
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(readProc("/proc/self/statm").c_str(), "%llu %llu", &size, &resident) == 2) {
    p.virtualBytes = size * static_cast<unsigned long long>(page);
    p.residentBytes = resident * static_cast<unsigned long long>(page);
  }
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    p.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  // The start time: the system's boot time plus the process's start in
  // clock ticks since boot (field 22 of /proc/self/stat, after the name,
  // which may hold spaces and ends at the last ')').
  const std::string stat = readProc("/proc/self/stat");
  const std::string proc = readProc("/proc/stat");
  const auto close = stat.rfind(')');
  const auto btime = proc.find("\nbtime ");
  if (close != std::string::npos && btime != std::string::npos) {
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (fields && ticks > 0) {
      const unsigned long long start = std::strtoull(field.c_str(), nullptr, 10);
      const unsigned long long boot = std::strtoull(proc.c_str() + btime + 7, nullptr, 10);
      p.startTimeSeconds =
          static_cast<double>(boot) + static_cast<double>(start) / static_cast<double>(ticks);
    }
  }
  return p;
}

}  // namespace korvel::metrics
