// A system code as the texts of this module write it: "0x" and lower-case hex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace crv::net {

inline std::string CodeText(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", value);
  return buf;
}

}  // namespace crv::net
