/*
 * Provides the process-wide millisecond clock: NowMs reads whichever Clock the atomic pointer
 * holds. The pointer starts at a CLOCK_MONOTONIC implementation, which tests can swap out and
 * later restore.
 */
#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace crv::platform {
namespace {

class MonotonicClock final : public Clock {
 public:
  uint64_t NowMs() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds become milliseconds, and the nanoseconds are truncated to milliseconds and
    // added.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  }
};

const MonotonicClock g_monotonic;
std::atomic<const Clock*> g_clock{&g_monotonic};

}  // namespace

uint64_t NowMs() { return g_clock.load(std::memory_order_relaxed)->NowMs(); }

void SetClockForTesting(const Clock* clock) {
  g_clock.store(clock != nullptr ? clock : &g_monotonic, std::memory_order_relaxed);
}

}  // namespace crv::platform
