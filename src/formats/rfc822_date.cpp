/*
 * Converts an RFC 822 date header to local wall-clock text, and formats a time in the header's GMT
 * form. Convert splits the date into tokens, checks each field against fixed ranges and the name
 * tables, and turns the zone into seconds. When the fixed US daylight rules put the date and the
 * present moment on opposite sides of a change, it corrects by the machine's daylight bias. The
 * instant is then shifted by the present local offset and printed from its UTC fields. Every
 * failure goes through ErrorState with one of two texts, and the result is left empty.
 */
#include "formats/rfc822_date.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "core/ascii.h"
#include "formats/format_codes.h"

namespace crv::formats {
namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct ZoneName {
  const char* name;
  int hours;
};
// Names are matched exactly, so letter case counts. Each gives a whole-hour offset that ZoneOffset
// multiplies by 3600, and this table is tried before the numeric form.
constexpr ZoneName kZones[] = {
    {"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},   {"EDT", -4}, {"EST", -5}, {"CDT", -5},
    {"CST", -6}, {"MDT", -6}, {"MST", -7}, {"PDT", -7}, {"PST", -8}, {"A", -1},   {"B", -2},
    {"C", -3},   {"D", -4},   {"E", -5},   {"F", -6},  {"G", -7},   {"H", -8},   {"I", -9},
    {"K", -10},  {"L", -11},  {"M", -12},  {"N", 1},   {"O", 2},    {"P", 3},    {"Q", 4},
    {"R", 5},    {"S", 6},    {"T", 7},    {"U", 8},   {"V", 9},    {"W", 10},   {"X", 11},
    {"Y", 12},
};

// Day, month, year, hour, minute, second, zone, and a weekday before them.
constexpr std::size_t kMaxTokens = 8;

// Comma and colon count as blanks, so "Tue, 05 Jan 2010 14:03:07" splits into weekday, day, month,
// year, hour, minute and second.
bool IsSeparator(char c) { return c == ' ' || c == ',' || c == ':' || c == '\t' || c == '\r' || c == '\n'; }

// Splits the date into at most kMaxTokens tokens; comments are skipped.
std::size_t Tokenize(std::string_view s, std::array<std::string_view, kMaxTokens>& tokens) {
  std::size_t count = 0;
  std::size_t i = 0;
  // Tokens beyond kMaxTokens are never read, which is why text after the zone is ignored.
  while (i < s.size() && count < kMaxTokens) {
    char c = s[i];
    if (IsSeparator(c)) {
      ++i;
      continue;
    }
    if (c == '(') {
      // Nested parentheses are counted. An unclosed comment runs to the end of the input, and the
      // ++i after it leaves i past the end, so the outer loop stops.
      int depth = 0;
      for (; i < s.size(); ++i) {
        if (s[i] == '(') ++depth;
        if (s[i] == ')' && --depth == 0) break;
      }
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && !IsSeparator(s[i]) && s[i] != '(') ++i;
    tokens[count++] = s.substr(start, i - start);
  }
  return count;
}

bool IsNumeric(std::string_view t) {
  // One sign may precede the digits, so "-0500" is numeric but "-" and "+-1" are not.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Value of a numeric token, saturating far beyond any valid field.
long NumberOf(std::string_view t) {
  long sign = 1;
  // Callers check IsNumeric first, so t holds at least one digit here.
  if (t[0] == '+' || t[0] == '-') {
    sign = t[0] == '-' ? -1 : 1;
    t.remove_prefix(1);
  }
  long v = 0;
  for (char c : t) {
    v = v * 10 + (c - '0');
    // The cap keeps long digit runs from overflowing: "99999999999" gives 1000000, which every
    // range check rejects.
    if (v > 1000000) v = 1000000;
  }
  return sign * v;
}

// Returns the table position, so weekdays come back 0 for Sunday and months 0 for January. The
// comparison is exact and case-sensitive.
int IndexIn(std::string_view t, const char* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    if (t == names[i]) return i;
  }
  return -1;
}

bool IsLeapYear(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(long year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February has 29 days only in leap years: 2000 is one, 1900 is not.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Day of week (0 = Sunday) of a civil date.
int DayOfWeek(long year, int month, int day) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // Both timegm and gmtime_r work in UTC, so the machine's zone plays no part.
  tm.tm_hour = 12;
  std::time_t t = timegm(&tm);
  std::tm out{};
  gmtime_r(&t, &out);
  return out.tm_wday;
}

// Zone offset in seconds east of UTC; false for an unknown zone.
bool ZoneOffset(std::string_view zone, long& seconds) {
  for (const auto& z : kZones) {
    if (zone == z.name) {
      seconds = z.hours * 3600L;
      return true;
    }
  }
  if (!IsNumeric(zone)) return false;
  long value = NumberOf(zone);
  bool signedZone = zone[0] == '+' || zone[0] == '-';
  std::string_view digits = signedZone ? zone.substr(1) : zone;
  if (value < 0) value = -value;
  // Four digits after an optional sign are required, with a value of at most 1200. Example:
  // "-0500" gives value 500, hours 5, minutes 0, and -18000 seconds.
  if (value > 1200 || digits.size() != 4) return false;
  long sign = zone[0] == '-' ? -1 : 1;
  long hours = (digits[0] - '0') * 10 + (digits[1] - '0');
  long minutes = (digits[2] - '0') * 10 + (digits[3] - '0');
  seconds = sign * (hours * 60 + minutes) * 60;
  return true;
}

// The machine's daylight bias in minutes (negative when clocks go forward),
// read from this year's January and July; 0 where the zone keeps no daylight time.
long DaylightBiasMinutes(std::time_t now) {
  std::tm utc{};
  gmtime_r(&now, &utc);
  long gmtoff[2] = {0, 0};
  int isdst[2] = {0, 0};
  // Probes noon UTC on 1 January and 1 July of the current UTC year, reading the local offset
  // (tm_gmtoff, seconds east of UTC) and the daylight flag at each.
  for (int k = 0; k < 2; ++k) {
    std::tm probe{};
    probe.tm_year = utc.tm_year;
    probe.tm_mon = k == 0 ? 0 : 6;
    probe.tm_mday = 1;
    probe.tm_hour = 12;
    std::time_t t = timegm(&probe);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return 0;
    gmtoff[k] = local.tm_gmtoff;
    isdst[k] = local.tm_isdst > 0;
  }
  if (isdst[0] == isdst[1]) return 0;
  long dst = isdst[0] ? gmtoff[0] : gmtoff[1];
  long standard = isdst[0] ? gmtoff[1] : gmtoff[0];
  // Example for a zone at -0500 in winter and -0400 in summer: dst - standard is 3600 seconds,
  // giving -60.
  return -(dst - standard) / 60;
}

}  // namespace

std::string FormatRfc822Gmt(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// day - dayOfWeek is the Sunday of the date's week, and stepping by 7 brings it into 1..7.
// Example: 14 March 2010 is a Sunday, so 14 - 0 + 7 = 21 reduces to 7, and the second Sunday is
// 14.
bool IsUsDaylightTime(int month, int day, int dayOfWeek, int hour, bool extendedRules) {
  // The first Sunday of the month, from the date's day and its day of week.
  int firstSunday = day - dayOfWeek + 7;
  while (firstSunday >= 8) firstSunday -= 7;
  // Daylight time runs from 02:00 on the second Sunday of March to 02:00 on the first Sunday of
  // November. The hour is compared as given, in whatever clock the caller passes.
  if (extendedRules) {
    if (month >= 4 && month <= 10) return true;
    if (month == 3) {
      int secondSunday = firstSunday + 7;
      return day > secondSunday || (day == secondSunday && hour >= 2);
    }
    if (month == 11) return day < firstSunday || (day == firstSunday && hour < 2);
    return false;
  }
  // Under the earlier rules it runs from 02:00 on the first Sunday of April to 02:00 on the last
  // Sunday of October.
  if (month >= 5 && month <= 9) return true;
  if (month == 4) return day > firstSunday || (day == firstSunday && hour >= 2);
  if (month == 10) {
    // The week's Sunday is stepped forward to the first one on or after the 25th, which within
    // October's 31 days is the last Sunday.
    int lastSunday = day - dayOfWeek;
    while (lastSunday < 25) lastSunday += 7;
    return day < lastSunday || (day == lastSunday && hour < 2);
  }
  return false;
}

int Rfc822DateConverter::Convert(std::string_view date, std::string& result, ErrorState& err) const {
  result.clear();
  // The result was already cleared, so every error return leaves it empty.
  const auto fail = [&err](const char* text) { return err.Fail(kErrDateFormat, text); };

  std::array<std::string_view, kMaxTokens> tok;
  std::size_t count = Tokenize(date, tok);
  if (count == 0) return fail(kTextDateNotRfc822);

  std::size_t k = 0;
  int dayOfWeek = -1;
  std::string_view weekdayTok;
  // A first token that is not a number is taken as the weekday. Example: "Tue, 05 Jan 2010
  // 14:03:07 -0500" gives eight tokens, k becomes 1, and the day is tok[1].
  if (!IsNumeric(tok[0])) weekdayTok = tok[k++];
  // Day, month, year, hour, minute and second must all be there; the zone may not.
  if (count < k + 6) return fail(kTextDateNotRfc822);
  std::string_view dayTok = tok[k], monthTok = tok[k + 1], yearTok = tok[k + 2];
  std::string_view hourTok = tok[k + 3], minuteTok = tok[k + 4], secondTok = tok[k + 5];
  // Without a zone token, zoneSeconds stays 0 and the time is read as UTC.
  std::string_view zoneTok = count > k + 6 ? tok[k + 6] : std::string_view{};

  if (!IsNumeric(dayTok) || NumberOf(dayTok) < 1 || NumberOf(dayTok) > 31) return fail(kTextDateNotRfc822);
  if (!IsNumeric(yearTok) || yearTok.size() != 4 || NumberOf(yearTok) < 1900) return fail(kTextDateNotRfc822);
  if (!IsNumeric(hourTok) || NumberOf(hourTok) < 0 || NumberOf(hourTok) > 24) return fail(kTextDateNotRfc822);
  if (!IsNumeric(minuteTok) || NumberOf(minuteTok) < 0 || NumberOf(minuteTok) > 59) return fail(kTextDateNotRfc822);
  if (!IsNumeric(secondTok) || NumberOf(secondTok) < 0 || NumberOf(secondTok) > 59) return fail(kTextDateNotRfc822);
  if (!weekdayTok.empty()) {
    dayOfWeek = IndexIn(weekdayTok, kWeekdays, 7);
    if (dayOfWeek < 0) return fail(kTextDateNotRfc822);
  }
  int month = IndexIn(monthTok, kMonths, 12) + 1;
  if (month == 0) return fail(kTextDateNotRfc822);

  long year = NumberOf(yearTok);
  int day = static_cast<int>(NumberOf(dayTok));
  int hour = static_cast<int>(NumberOf(hourTok));
  // A day the month does not have is not a date (no rolling over into the next month).
  if (day > DaysInMonth(year, month)) return fail(kTextDateNotRfc822);
  // Without a weekday token the day of week is computed, because the daylight rules need it.
  if (dayOfWeek < 0) dayOfWeek = DayOfWeek(year, month, day);

  long zoneSeconds = 0;
  if (!zoneTok.empty() && !ZoneOffset(zoneTok, zoneSeconds)) return fail(kTextBadZone);

  std::time_t present = now ? *now : std::time(nullptr);
  std::tm presentUtc{};
  if (gmtime_r(&present, &presentUtc) == nullptr) return fail(kTextDateNotRfc822);
  // The present moment is judged by its UTC fields, the date by its own written fields.
  bool presentDst = IsUsDaylightTime(presentUtc.tm_mon + 1, presentUtc.tm_mday, presentUtc.tm_wday,
                                     presentUtc.tm_hour, useExtendedDst);
  bool dateDst = IsUsDaylightTime(month, day, dayOfWeek, hour, useExtendedDst);
  long correction = 0;
  if (presentDst != dateDst) {
    long bias = DaylightBiasMinutes(present);
    // Example: with a bias of -60, a present in daylight time and a date outside it give a
    // correction of 3600. The instant loses an hour, which cancels the extra hour of the present
    // summer offset added below, so the date shows in standard local time.
    correction = presentDst ? bias * -60 : bias * 60;
  }

  std::tm wall{};
  wall.tm_year = static_cast<int>(year - 1900);
  wall.tm_mon = month - 1;
  wall.tm_mday = day;
  wall.tm_hour = hour;
  wall.tm_min = static_cast<int>(NumberOf(minuteTok));
  wall.tm_sec = static_cast<int>(NumberOf(secondTok));
  // timegm reads the written fields as if they were UTC; the zone and the correction are
  // subtracted afterwards.
  std::time_t instant = timegm(&wall);
  if (instant == static_cast<std::time_t>(-1)) return fail(kTextDateNotRfc822);
  // Subtracting the seconds east of UTC gives the true instant: 14:03 at -0500 becomes 19:03 UTC.
  instant -= zoneSeconds + correction;

  // Local time by the offset in force now.
  std::tm presentLocal{};
  if (localtime_r(&present, &presentLocal) == nullptr) return fail(kTextDateNotRfc822);
  // Adding the present local offset and reading the fields with gmtime_r yields local wall-clock
  // fields without any further zone lookup.
  std::time_t local = instant + presentLocal.tm_gmtoff;
  std::tm out{};
  if (gmtime_r(&local, &out) == nullptr) return fail(kTextDateNotRfc822);

  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%d %02d:%02d:%02d", out.tm_mon + 1, out.tm_mday, out.tm_year + 1900,
                out.tm_hour, out.tm_min, out.tm_sec);
  result = buf;
  return kOk;
}

}  // namespace crv::formats
