// CPU time of the calling thread, for per-GiB cost figures that are steadier
// than wall-clock time on a shared machine.
#pragma once

#include <sys/resource.h>

namespace crv::bench {

inline double ThreadCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

}  // namespace crv::bench
