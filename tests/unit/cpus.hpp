// For the unit tests that narrow the CPUs a thread may run on, as taskset or
// a cpuset narrows a process's.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace korvel::unit {

// The CPUs the calling thread may run on, in order.
inline std::vector<int> allowedCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  EXPECT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  return cpus;
}

// Runs f on a thread of its own that may run on `cpus` only, so that the
// narrowing ends with it.
template <class F>
void onCpus(const std::vector<int>& cpus, F f) {
  std::thread([&] {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int c : cpus) CPU_SET(c, &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    f();
  }).join();
}

}  // namespace korvel::unit
