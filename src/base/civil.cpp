// Calendar arithmetic and the date text writer (see civil.h).
#include "base/civil.h"

#include <cstring>

// Converts between civil dates and day numbers by counting years from 1 March, which puts the leap
// day last, in 400-year eras of 146097 days. PutDateText needs the day number only for a weekday
// name, and ClassicDate runs it with a fixed pattern and adds the NUL.
int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return int64_t(era) * 146097 + doe - 719468;
}

MsgDate_ CivilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing, so an era's last day stays in year 399: (146096 - 100
  // + 4 - 1) / 365 = 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  MsgDate_ r;
  r.day = int(doy - (153 * mp + 2) / 5 + 1);
  r.mon = int(mp < 10 ? mp + 3 : mp - 9);
  r.year = int(yoe + era * 400 + (r.mon <= 2));
  return r;
}

char* PutDateText(char* out, const char* pattern, const MsgDate_& d, int tzmin) {
  // Indexed by a 4-bit month field.
  static const char* const months[16] = {"XXX", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                         "Aug", "Sep", "Oct", "Nov", "Dec", "xxx", "xxx", "xxx"};
  static const char* const days[7] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  auto two = [&out](int v) {
    const unsigned u = unsigned(v < 0 ? 0 : v) % 100;
    *out++ = char('0' + u / 10);
    *out++ = char('0' + u % 10);
  };
  auto name = [&out](const char* n) {
    memcpy(out, n, 3);
    out += 3;
  };
  // The sign is written apart, since two() turns negatives into 00: -90 gives -0130.
  const int z = tzmin < 0 ? -tzmin : tzmin;
  for (const char* p = pattern; *p; ++p) {
    switch (*p) {
      case 'd': two(d.day); break;
      case 'H': two(d.hour); break;
      case 'M': two(d.min); break;
      case 'S': two(d.sec); break;
      case 'Y': two(d.year / 100); two(d.year % 100); break;
      case 'b': name(months[unsigned(d.mon) & 15]); break;
      // Day 0 is a Thursday; the added 7 keeps days before 1970 in range, so day -1 gives index 6,
      // Wed.
      case 'a': name(days[((DaysFromCivil(d.year, d.mon, d.day) % 7) + 7) % 7]); break;
      case 'z':
        *out++ = tzmin < 0 ? '-' : '+';
        two(z / 60);
        two(z % 60);
        break;
      default: *out++ = *p; break;
    }
  }
  return out;
}

void ClassicDate(char* datbuff, const MsgDate_& d) { *PutDateText(datbuff, "d b Y H:M:S", d) = '\0'; }
