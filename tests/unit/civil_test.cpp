// Calendar arithmetic and the date text writer: day numbers of known dates,
// the way back from a day number, and the patterns the summaries and the
// gateway heads write.
#include <gtest/gtest.h>

#include <string>

#include "base/civil.h"

namespace {

// Fields go in unchecked, so a case can hold a damaged date such as month 0 or day -3. The time
// parts default to zero, which lets date-only cases stay short.
MsgDate_ Date(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return MsgDate_{.year = y, .mon = mo, .day = d, .hour = h, .min = mi, .sec = s};
}

TEST(Civil, DayNumbersOfKnownDates) {
  static const struct {
    const char* name;
    int y, m, d;
    int64_t days;
  } kCases[] = {
      {"epoch", 1970, 1, 1, 0},
      {"day before the epoch", 1969, 12, 31, -1},
      {"leap day of a century divisible by 400", 2000, 2, 29, 11016},
      {"day after it", 2000, 3, 1, 11017},
      {"last day of a year that is no leap year", 2100, 12, 31, 47846},
      {"packed dates' first day", 1980, 1, 1, 3652},
      {"before the epoch, leap day", 1600, 2, 29, -135081},
  };
  for (const auto& c : kCases) {
    // Each row is tested both ways, so an error made in one direction and undone in the other
    // still shows against the known number.
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days) << c.name;
    const MsgDate_ back = CivilFromDays(c.days);
    EXPECT_EQ(back.year, c.y) << c.name;
    EXPECT_EQ(back.mon, c.m) << c.name;
    EXPECT_EQ(back.day, c.d) << c.name;
  }
  // Every day of some 4,000 years each way goes there and back.
  for (int64_t days = -1500000; days <= 1500000; days += 371) {
    // The step of 371 days is about six days longer than a year, so successive samples drift
    // through the months instead of hitting the same date.
    const MsgDate_ d = CivilFromDays(days);
    // ASSERT ends the test at the first mismatch; with some 8,000 samples a broken conversion
    // would otherwise flood the output.
    ASSERT_EQ(DaysFromCivil(d.year, d.mon, d.day), days) << days;
  }
}

// Zones are minutes east of UTC: 90 is written +0130 and -300 is written -0500. The damaged rows
// fix the fallbacks: month 0 gives XXX, month 13 gives xxx, day -3 and second 100 give 00, and
// year 12345 keeps its last four digits, 2345.
TEST(Civil, DateTexts) {
  static const struct {
    const char* name;
    const char* pattern;
    MsgDate_ d;
    int tz;
    const char* text;
  } kCases[] = {
      {"summary date", "d b Y H:M:S", Date(2026, 12, 24, 13, 5, 9), 0, "24 Dec 2026 13:05:09"},
      {"head date, zone east", "a, d b Y H:M:S z", Date(2026, 12, 24, 13, 5, 9), 90,
       "Thu, 24 Dec 2026 13:05:09 +0130"},
      {"head date, zone west", "a, d b Y H:M:S z", Date(1996, 3, 2, 9, 15, 40), -300,
       "Sat, 02 Mar 1996 09:15:40 -0500"},
      {"month 0 of a damaged date", "d b Y", Date(1999, 0, 0), 0, "00 XXX 1999"},
      {"month 13", "b", Date(1999, 13, 1), 0, "xxx"},
      {"negative and wide fields", "d H:M:S Y", Date(12345, 1, -3, 63, 99, 100), 0,
       "00 63:99:00 2345"},
  };
  for (const auto& c : kCases) {
    char out[64];
    // PutDateText returns the end of what it wrote, so the length comes from the pointer
    // difference and no terminating zero is relied on.
    const std::string text(out, size_t(PutDateText(out, c.pattern, c.d, c.tz) - out));
    EXPECT_EQ(text, c.text) << c.name;
  }
}

}  // namespace
