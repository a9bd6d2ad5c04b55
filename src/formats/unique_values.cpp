#include "formats/unique_values.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <atomic>
#include <ctime>

namespace crv::formats {

std::uint32_t RandomU32() {
  std::uint32_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) == 1) return v;
  // OpenSSL's generator failed to seed: ask the kernel directly.
  if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  return static_cast<std::uint32_t>(std::time(nullptr)) ^ TickCount32() ^ NextProcessCounter();
}

std::uint32_t TickCount32() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

std::uint32_t NextProcessCounter() {
  static std::atomic<std::uint32_t> counter{0};
  return ++counter;
}

}  // namespace crv::formats
