// Dates in cookie "Expires" attributes, read the lenient way browsers read
// them (RFC 6265, section 5.1.1): "Wed, 09 Jun 2021 10:18:14 GMT",
// "Wednesday, 09-Jun-21 10:18:14 GMT", "Wed Jun  9 10:18:14 2021".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace crv::http {

// Seconds since 1970-01-01 UTC, or nothing when the text holds no valid date.
std::optional<std::int64_t> ParseCookieDate(std::string_view text);

}  // namespace crv::http
