// RFC 822 dates: conversion of a header date to local wall-clock text, and the
// header form of the current time.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_state.h"

namespace crv::formats {

// "Tue, 5 Jan 2010 14:03:07 GMT": weekday, day of month without leading zero,
// month, four-digit year, time in UTC.
std::string FormatRfc822Gmt(std::time_t t);

// Converts "Tue, 05 Jan 2010 14:03:07 -0500" to the same instant as local
// time, "MM/DD/YYYY hh:mm:ss".
//
// Parsing is strict (month and weekday names are case-sensitive, four-digit
// years, seconds required); comments in parentheses are skipped and tokens
// after the zone are ignored. Daylight saving time is judged by the fixed
// United States rules (those since 2007 with useExtendedDst, the earlier ones
// without) and corrected by the machine's daylight bias; the local offset of
// the present moment is then applied, as mail clients have long done.
class Rfc822DateConverter {
 public:
  bool useExtendedDst = true;
  // The present moment; empty means the system clock (tests pin it).
  std::optional<std::time_t> now;

  // 0 and the local text, or kErrDateFormat with the error text in `err`
  // ("Invalid offset or timezone abbreviation." for a bad zone, else
  // "Input date is not RFC822 compliant."); `result` is then empty.
  int Convert(std::string_view date, std::string& result, ErrorState& err) const;
};

// Daylight time by the fixed United States rules, from a date's month (1-12),
// day, day of week (0 = Sunday) and hour.
bool IsUsDaylightTime(int month, int day, int dayOfWeek, int hour, bool extendedRules);

}  // namespace crv::formats
