// Security statuses as the platform's security packages number them: success
// and informational values have the top bit clear, failures have it set. The
// authentication packages and the TLS context each name the values they use
// (with messages for their own context); this is what they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace crv::platform {

using SecStatus = std::uint32_t;

// Failures have the top bit set; every other status is some kind of success.
constexpr bool IsFailure(SecStatus status) { return (status & 0x80000000u) != 0; }

// `message` followed by `detail` in parentheses when there is one; `detail`
// alone without a message; "Unknown error." when there is neither.
inline std::string DescribeStatusText(const char* message, std::string_view detail) {
  std::string text;
  if (message != nullptr) {
    text = message;
    if (!detail.empty()) {
      text += " (";
      text += detail;
      text += ")";
    }
  } else if (!detail.empty()) {
    text = detail;
  } else {
    text = "Unknown error.";
  }
  return text;
}

}  // namespace crv::platform
