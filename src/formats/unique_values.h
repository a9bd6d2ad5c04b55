// Values that make generated boundaries and message identifiers unique.
#pragma once

#include <cstdint>

namespace crv::formats {

// 32 random bits from the system's cryptographic generator.
std::uint32_t RandomU32();
// Milliseconds of the monotonic clock, truncated to 32 bits.
std::uint32_t TickCount32();
// A process-wide counter, incremented on every call.
std::uint32_t NextProcessCounter();

}  // namespace crv::formats
