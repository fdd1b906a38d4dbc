#pragma once
// How many CPUs this process may run on.

#ifndef _WIN32
#include <sched.h>
#endif

#include <algorithm>
#include <cstddef>
#include <thread>

namespace quill::util {

// The CPUs of the process's affinity mask (a container or taskset may keep it to some of the
// machine's); the machine's count when the mask cannot be read. At least 1.
inline std::size_t AffinityCpuCount() {
#ifdef _WIN32
  return std::max(1U, std::thread::hardware_concurrency());
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1U, std::thread::hardware_concurrency());
#endif
}

}  // namespace quill::util
