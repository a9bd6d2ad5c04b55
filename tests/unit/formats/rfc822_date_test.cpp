/*
 * Tests the RFC 822 date converter: parsing and validating dates, turning them into local
 * "MM/DD/YYYY HH:MM:SS" text, correcting for US daylight time, and formatting a time as a GMT
 * header. The DateTest fixture saves TZ in SetUp and restores it in TearDown, so UseZone can
 * switch zones without leaking into later tests. Convert runs Rfc822DateConverter with a fixed
 * "now" and returns either the text or the error code with its message, so each test reads as an
 * input/output table.
 */
#include "formats/rfc822_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "formats/format_codes.h"

namespace crv::formats {
namespace {

// Builds a UTC instant from calendar fields; timegm ignores TZ, so the value is the same whatever
// zone a test selects. Example: Utc(2010, 1, 5, 14, 3) + 7 is 14:03:07 UTC on 5 January 2010.
std::time_t Utc(int y, int mo, int d, int h, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return timegm(&tm);
}

// Runs each test in a named time zone and restores the caller's afterwards.
class DateTest : public ::testing::Test {
 protected:
  // Records whether TZ was set at all, so TearDown can unset it again rather than leave some value
  // behind.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) savedTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library reread TZ; without it, later time conversions could keep using the
    // zone this test chose.
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // The converted text, or "error <code>: <text>".
  static std::string Convert(const std::string& date, std::time_t now, bool extended = true) {
    Rfc822DateConverter c;
    c.now = now;
    c.useExtendedDst = extended;
    // Seeded with non-empty text so a failing Convert is seen to clear it.
    std::string result = "stale";
    ErrorState err;
    int rc = c.Convert(date, result, err);
    // A failure becomes one string such as "error 303: Input date is not RFC822 compliant.", which
    // the tables compare with kNotRfc or kBadZone.
    if (rc != 0) {
      EXPECT_TRUE(result.empty());
      return "error " + std::to_string(rc) + ": " + err.text;
    }
    return result;
  }

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

const std::string kNotRfc = "error 303: Input date is not RFC822 compliant.";
const std::string kBadZone = "error 303: Invalid offset or timezone abbreviation.";

TEST_F(DateTest, ParsesAndValidatesInUtc) {
  UseZone("UTC");
  const std::time_t winter = Utc(2010, 1, 15, 12);
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"Tue, 05 Jan 2010 14:03:07 GMT", "01/05/2010 14:03:07"},
      {"05 Jan 2010 14:03:07 GMT", "01/05/2010 14:03:07"},      // no weekday
      {"Tue, 5 Jan 2010 14:03:07 +0130", "01/05/2010 12:33:07"},  // 90 minutes east
      {"Tue, 05 Jan 2010 14:03:07 -0500", "01/05/2010 19:03:07"},
      {"Tue, 05 Jan 2010 14:03:07 -0500 (EST)", "01/05/2010 19:03:07"},  // trailing comment
      {"Tue, 05 Jan 2010 (a (nested) note) 14:03:07 GMT", "01/05/2010 14:03:07"},
      {"Tue, 05 Jan 2010 14:03:07 EDT", "01/05/2010 18:03:07"},
      {"Tue, 05 Jan 2010 14:03:07 Y", "01/05/2010 02:03:07"},
      {"Tue, 05 Jan 2010 14:03:07 +0560", "01/05/2010 08:03:07"},  // accepted: 5 h 60 min
      {"Tue, 05 Jan 2010 14:03:07", "01/05/2010 14:03:07"},        // no zone: UTC
      {"Tue, 05 Jan 2010 24:00:00 GMT", "01/06/2010 00:00:00"},     // hour 24
      {"Wed, 29 Feb 2012 10:00:00 GMT", "02/29/2012 10:00:00"},
      {"Tue, 07 Sep 2010 08:09:10 GMT", "09/07/2010 08:09:10"},
      {"Fri, 31 Dec 1999 23:59:59 -0001", "01/01/2000 00:00:59"},
      {"Tue, 5 Jan 2010 14:03:07 +1301", kBadZone},
      {"Tue, 5 Jan 2010 14:03:07 +013", kBadZone},
      {"Tue, 5 Jan 2010 14:03:07 J", kBadZone},
      {"Tue, 5 Jan 2010 14:03:07 gmt", kBadZone},
      {"Tue, 05 jan 2010 14:03:07 GMT", kNotRfc},  // month names are case-sensitive
      {"tue, 05 Jan 2010 14:03:07 GMT", kNotRfc},
      {"Tue, 05 Jan 2010 14:60:07 GMT", kNotRfc},
      {"Tue, 05 Jan 2010 14:03:60 GMT", kNotRfc},
      {"Tue, 05 Jan 2010 25:03:07 GMT", kNotRfc},
      {"Tue, 05 Jan 10 14:03:07 GMT", kNotRfc},     // two-digit year
      {"Tue, 05 Jan 1899 14:03:07 GMT", kNotRfc},
      {"Tue, 32 Jan 2010 14:03:07 GMT", kNotRfc},
      {"Tue, 30 Feb 2010 14:03:07 GMT", kNotRfc},   // a day February does not have
      {"Mon, 29 Feb 2010 14:03:07 GMT", kNotRfc},
      {"Tue, 31 Apr 2010 14:03:07 GMT", kNotRfc},
      {"Tue, 05 Jan 2010 14:03 GMT", kNotRfc},      // seconds are required
      {"Tue, 05 Jan 2010", kNotRfc},
      {"", kNotRfc},
      {" , : ", kNotRfc},
  };
  // Trace: 14:03:07 at +0130 is 90 minutes east of UTC, so UTC is 12:33:07, printed as is because
  // the zone is UTC.
  for (const auto& c : cases) EXPECT_EQ(Convert(c.in, winter), c.out) << c.in;
}

TEST_F(DateTest, UsRulesCorrectForDaylightTimeInNewYork) {
  UseZone("America/New_York");
  // Both are passed as "now" to show that the current season does not change the result; the same
  // June or January date converts alike with either.
  const std::time_t winter = Utc(2010, 1, 15, 12);
  const std::time_t summer = Utc(2010, 7, 15, 12);
  struct Case {
    const char* in;
    std::time_t now;
    bool extended;
    std::string out;
  } cases[] = {
      {"Tue, 15 Jun 2010 12:00:00 GMT", winter, true, "06/15/2010 08:00:00"},
      {"Tue, 15 Jun 2010 12:00:00 GMT", summer, true, "06/15/2010 08:00:00"},
      {"Fri, 15 Jan 2010 12:00:00 GMT", summer, true, "01/15/2010 07:00:00"},
      {"Fri, 15 Jan 2010 12:00:00 GMT", winter, true, "01/15/2010 07:00:00"},
      // The second Sunday of March 2010 is the 14th; daylight time from 2 o'clock.
      {"Sun, 14 Mar 2010 01:59:00 GMT", winter, true, "03/13/2010 20:59:00"},
      {"Sun, 14 Mar 2010 02:00:00 GMT", winter, true, "03/13/2010 22:00:00"},
      {"14 Mar 2010 02:00:00 GMT", winter, true, "03/13/2010 22:00:00"},  // weekday worked out
      // The first Sunday of November 2010 is the 7th; daylight time until 2 o'clock.
      {"Sun, 07 Nov 2010 01:59:00 GMT", winter, true, "11/06/2010 21:59:00"},
      {"Sun, 07 Nov 2010 02:00:00 GMT", winter, true, "11/06/2010 21:00:00"},
      // The earlier rules start in April and end on the last Sunday of October.
      {"Sat, 20 Mar 2010 12:00:00 GMT", winter, true, "03/20/2010 08:00:00"},
      {"Sat, 20 Mar 2010 12:00:00 GMT", winter, false, "03/20/2010 07:00:00"},
      {"Sun, 04 Apr 2010 02:00:00 GMT", winter, false, "04/03/2010 22:00:00"},
      {"Sun, 04 Apr 2010 01:00:00 GMT", winter, false, "04/03/2010 20:00:00"},
      {"Sun, 31 Oct 2010 01:00:00 GMT", winter, false, "10/30/2010 21:00:00"},
      {"Sun, 31 Oct 2010 02:00:00 GMT", winter, false, "10/30/2010 21:00:00"},
      {"Sat, 30 Oct 2010 12:00:00 GMT", winter, false, "10/30/2010 08:00:00"},
  };
  // The daylight decision follows the parsed date and hour: 01:59 GMT on 14 Mar gives 20:59, five
  // hours back, while 02:00 GMT gives 22:00, four hours back.
  for (const auto& c : cases) EXPECT_EQ(Convert(c.in, c.now, c.extended), c.out) << c.in << " ext " << c.extended;
}

// Berlin in June is two hours ahead of GMT, and +0100 in January maps onto its winter offset
// unchanged; Tokyo adds nine hours with no correction.
TEST_F(DateTest, OtherZonesUseTheirOwnOffsetAndBias) {
  const std::time_t winter = Utc(2010, 1, 15, 12);
  UseZone("Europe/Berlin");
  EXPECT_EQ(Convert("Tue, 15 Jun 2010 12:00:00 GMT", winter), "06/15/2010 14:00:00");
  EXPECT_EQ(Convert("Fri, 15 Jan 2010 12:00:00 +0100", winter), "01/15/2010 12:00:00");
  UseZone("Asia/Tokyo");  // no daylight time: no correction
  EXPECT_EQ(Convert("Tue, 15 Jun 2010 12:00:00 GMT", winter), "06/15/2010 21:00:00");
}

// Arguments as the cases use them: month, day, weekday with Sunday as 0, hour, and whether the
// extended rules apply.
TEST(DateRules, UsDaylightTimeBoundaries) {
  // 2010: second Sunday of March is the 14th (a Sunday), first Sunday of November the 7th.
  EXPECT_FALSE(IsUsDaylightTime(3, 13, 6, 23, true));
  // Hour 2 is the boundary: hour 1 on the changeover Sunday is still standard time, hour 2 is
  // daylight time; in November the same hour ends it.
  EXPECT_FALSE(IsUsDaylightTime(3, 14, 0, 1, true));
  EXPECT_TRUE(IsUsDaylightTime(3, 14, 0, 2, true));
  EXPECT_TRUE(IsUsDaylightTime(11, 7, 0, 1, true));
  EXPECT_FALSE(IsUsDaylightTime(11, 7, 0, 2, true));
  EXPECT_FALSE(IsUsDaylightTime(12, 1, 3, 12, true));
  // Earlier rules: first Sunday of April 2010 is the 4th, last Sunday of October the 31st.
  EXPECT_FALSE(IsUsDaylightTime(4, 3, 6, 12, false));
  EXPECT_TRUE(IsUsDaylightTime(4, 4, 0, 2, false));
  EXPECT_TRUE(IsUsDaylightTime(10, 25, 1, 12, false));
  // Under the earlier rules 31 October is the last Sunday, so hour 2 is already standard time,
  // while Monday the 25th is still daylight time.
  EXPECT_FALSE(IsUsDaylightTime(10, 31, 0, 2, false));
  EXPECT_FALSE(IsUsDaylightTime(3, 20, 6, 12, false));
}

TEST(DateFormat, GmtHeaderForm) {
  // The day of month is written without a leading zero.
  EXPECT_EQ(FormatRfc822Gmt(Utc(2010, 1, 5, 14, 3) + 7), "Tue, 5 Jan 2010 14:03:07 GMT");
  EXPECT_EQ(FormatRfc822Gmt(Utc(2021, 12, 25, 0)), "Sat, 25 Dec 2021 00:00:00 GMT");
}

}  // namespace
}  // namespace crv::formats
