// Monotonic time in 64-bit milliseconds: no 49-day wrap, never goes back.
#pragma once

#include <cstdint>

namespace crv::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t NowMs() const = 0;
};

// The clock every deadline is measured on.
uint64_t NowMs();

// Replaces the clock (tests script time with it); nullptr restores the real one.
void SetClockForTesting(const Clock* clock);

}  // namespace crv::platform
