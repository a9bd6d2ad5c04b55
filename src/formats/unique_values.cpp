#include "formats/unique_values.h"

#include <atomic>
#include <ctime>

#include "platform/clock.h"
#include "platform/crypto.h"

namespace crv::formats {

std::uint32_t RandomU32() {
  std::uint32_t v = 0;
  if (platform::RandomBytes(&v, sizeof v)) return v;
  // No generator at all: these values need to differ, not to be secret.
  return static_cast<std::uint32_t>(std::time(nullptr)) ^ TickCount32() ^ NextProcessCounter();
}

std::uint32_t TickCount32() { return static_cast<std::uint32_t>(platform::NowMs()); }

std::uint32_t NextProcessCounter() {
  static std::atomic<std::uint32_t> counter{0};
  return ++counter;
}

}  // namespace crv::formats
