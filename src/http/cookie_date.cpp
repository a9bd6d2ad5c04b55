/*
 * Parses a cookie Expires text into Unix seconds. The text is split into tokens at delimiter
 * bytes, and each token is tried in turn as a time, a day of month, a month and a year. Each kind
 * is taken from the first token that fits. Two-digit years are widened, and the date is then
 * range-checked and turned into a day count.
 */
#include "http/cookie_date.h"

#include "core/ascii.h"

namespace crv::http {
namespace {

bool IsDelimiter(unsigned char c) {
  // Tab and the punctuation ranges of ASCII; digits, letters and ':' fall outside them, so
  // "10:18:14" stays one token.
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Leading digits of `token` (between minDigits and maxDigits of them) as a
// number; -1 when there are too few or too many.
int LeadingNumber(std::string_view token, std::size_t minDigits, std::size_t maxDigits, std::size_t& used) {
  used = 0;
  int value = 0;
  while (used < token.size() && IsDigit(token[used])) {
    // Example: "2021" with maxDigits 2 reaches a third digit and gives -1; "9th" gives 9 with used
    // 1.
    if (used == maxDigits) return -1;
    value = value * 10 + (token[used] - '0');
    ++used;
  }
  return used >= minDigits ? value : -1;
}

// "hh:mm:ss" with one or two digits each, anything after the seconds ignored.
bool ParseTime(std::string_view token, int& h, int& m, int& s) {
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t used = 0;
    // Each part takes one or two digits, so "1:2:3" is accepted, while "10:18" fails at the
    // missing second ':'.
    parts[i] = LeadingNumber(token, 1, 2, used);
    if (parts[i] < 0) return false;
    token.remove_prefix(used);
    if (i < 2) {
      if (token.empty() || token.front() != ':') return false;
      token.remove_prefix(1);
    }
  }
  h = parts[0];
  m = parts[1];
  s = parts[2];
  return true;
}

int MonthOf(std::string_view token) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  // Only the first three letters count, so "June" and "Jun" both give 6.
  if (token.size() < 3) return 0;
  for (int i = 0; i < 12; ++i) {
    if (EqualsNoCase(token.substr(0, 3), kMonths[i])) return i + 1;
  }
  return 0;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m is 1 to 12 here, since MonthOf gives 0 for anything that is not a month.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // The year is counted from March, which puts the leap day last. Example: 1970-01-01 gives y
  // 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::int64_t> ParseCookieDate(std::string_view text) {
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !IsDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view token = text.substr(start, i - start);
    // Only a leading run of delimiters, or text ending in them, yields an empty token; the loop
    // then ends or moves on.
    if (token.empty()) continue;
    std::size_t used = 0;
    if (!haveTime && ParseTime(token, hour, minute, second)) {
      haveTime = true;
    } else if (!haveDay && (day = LeadingNumber(token, 1, 2, used)) >= 0 &&
               (used == token.size() || !IsDigit(token[used]))) {
      haveDay = true;
    } else if (!haveMonth && (month = MonthOf(token)) != 0) {
      haveMonth = true;
    } else if (!haveYear && (year = LeadingNumber(token, 2, 4, used)) >= 0) {
      haveYear = true;
    }
  }
  if (!haveTime || !haveDay || !haveMonth || !haveYear) return std::nullopt;
  // 70 to 99 mean 1970 to 1999, and 0 to 69 mean 2000 to 2069.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (year < 1601 || hour > 23 || minute > 59 || second > 59 || day < 1 || day > DaysInMonth(year, month)) {
    return std::nullopt;
  }
  // Example: "01 Jan 1970 00:00:10" gives 0 days, so 0 × 86400 + 10 = 10.
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

}  // namespace crv::http
