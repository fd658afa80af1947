// Calendar arithmetic and the date texts of message dates: the day number of
// a civil date and the date of a day number, and the one writer of the
// fixed-width date texts that summaries and article heads show. Pure
// functions of their arguments; any thread.
#pragma once
#include <cstdint>

#include "base/msgbase.h"

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar, any
// year; month 1..12).
int64_t DaysFromCivil(int y, int m, int d);
// Year, month and day of a day number as DaysFromCivil counts them.
MsgDate_ CivilFromDays(int64_t days);

// Writes d as pattern says into out and returns the end (no NUL):
//   d day, H hour, M minute, S second: two digits;
//   Y year: four digits (century and year, two each);
//   b month name ("Jan".."Dec"; "XXX" for month 0, "xxx" for 13 to 15);
//   a weekday name of the date, which must be a calendar date;
//   z the zone tzmin minutes east of UTC as +hhmm or -hhmm;
// any other character stands for itself. A number is written with its last
// two digits, a negative one as 00.
char* PutDateText(char* out, const char* pattern, const MsgDate_& d, int tzmin = 0);

// The classic date text "dd Mmm yyyy hh:mm:ss" of d, NUL-terminated, into
// datbuff (at least 21 bytes). Each field is reduced to its width, so the
// text is always 20 characters.
void ClassicDate(char* datbuff, const MsgDate_& d);
