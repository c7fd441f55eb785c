// Host times in DOS form. A walk dates every entry it lists, so the local
// time is not asked of the C library for each one: the offset from UTC is
// constant between two changes of the zone's rules (a DST period), and the
// periods met so far are kept with their offsets. Within one, the date is
// plain arithmetic on UTC seconds.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

#include "platform/drive.h"

namespace dos::detail {
namespace {

// Seconds in [from, to) are offset from UTC by offset seconds.
struct Period {
  int64_t from;
  int64_t to;
  long offset;
};

// One cache a thread (the host drive's read-ahead dates entries too).
thread_local std::vector<Period> periods;  // sorted, disjoint
thread_local size_t last_hit = 0;

constexpr int64_t DAY = 86400;
// How far from a time its period is looked for on each side, and the step
// of the look: no zone changes its offset twice within 16 days.
constexpr int64_t REACH = 400 * DAY;
constexpr int64_t STEP = 16 * DAY;
// Times from the last days of 1979 to the first days of 2108 take the
// cached path; DOS holds no others, and the clamps below treat them.
constexpr int64_t FIRST = 315532800 - 2 * DAY;  // 1979-12-30
constexpr int64_t LAST = 4354819200 + 2 * DAY;  // 2108-01-03

bool offset_at(int64_t t, long* offset) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (localtime_r(&tt, &tm) == nullptr) return false;
  *offset = tm.tm_gmtoff;
  return true;
}

// The first second after t (dir 1), or the last second before t (dir -1),
// whose offset differs from t's; when none does within REACH, the second
// beyond the farthest one found to have t's offset.
int64_t edge(int64_t t, long offset, int dir) {
  int64_t same = t;
  long o = 0;
  while (true) {
    int64_t probe = same + dir * STEP;
    if (dir * (probe - t) > REACH) return same + dir;
    if (!offset_at(probe, &o) || o != offset) break;
    same = probe;
  }
  int64_t other = same + dir * STEP;
  while (dir * (other - same) > 1) {
    int64_t mid = same + (other - same) / 2;
    if (offset_at(mid, &o) && o == offset)
      same = mid;
    else
      other = mid;
  }
  return other;
}

// The offset of local time from UTC at t; false if the C library cannot
// tell it.
bool offset_of(int64_t t, long* offset) {
  if (last_hit < periods.size() && periods[last_hit].from <= t && t < periods[last_hit].to) {
    *offset = periods[last_hit].offset;
    return true;
  }
  auto after = std::upper_bound(periods.begin(), periods.end(), t,
                                [](int64_t v, const Period& p) { return v < p.from; });
  if (after != periods.begin() && t < (after - 1)->to) {
    last_hit = static_cast<size_t>(after - 1 - periods.begin());
    *offset = (after - 1)->offset;
    return true;
  }
  if (!offset_at(t, offset)) return false;
  Period p{edge(t, *offset, -1) + 1, edge(t, *offset, 1), *offset};
  // Cut to the gaps between the neighbours, which hold t.
  if (after != periods.begin()) p.from = std::max(p.from, (after - 1)->to);
  if (after != periods.end()) p.to = std::min(p.to, after->from);
  // A period that meets a neighbour of the same offset joins it, so that
  // times spread over years in a zone that keeps its offset stay in one.
  auto joins = [](const Period& a, const Period& b) {
    return a.to == b.from && a.offset == b.offset;
  };
  auto it = periods.insert(after, p);
  if (it + 1 != periods.end() && joins(*it, it[1])) {
    it->to = it[1].to;
    periods.erase(it + 1);
  }
  if (it != periods.begin() && joins(it[-1], *it)) {
    it[-1].to = it->to;
    it = periods.erase(it) - 1;
  }
  last_hit = static_cast<size_t>(it - periods.begin());
  return true;
}

// Days since 1970-01-01 as a civil date (the proleptic Gregorian calendar).
void civil(int64_t days, int* year, int* month, int* day) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2 ? 1 : 0));
}

}  // namespace

void pack_time(int64_t unix_seconds, uint16_t* date, uint16_t* time) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long offset = 0;
  if (unix_seconds >= FIRST && unix_seconds <= LAST && offset_of(unix_seconds, &offset)) {
    int64_t local = unix_seconds + offset;
    int64_t days = local >= 0 ? local / DAY : (local - DAY + 1) / DAY;
    int64_t secs = local - days * DAY;
    // The entries of a folder are mostly of a few days: the last day's
    // date is kept.
    static thread_local int64_t last_days = INT64_MIN;
    static thread_local int last_year, last_month, last_day;
    if (days != last_days) {
      civil(days, &last_year, &last_month, &last_day);
      last_days = days;
    }
    year = last_year;
    month = last_month;
    day = last_day;
    hour = static_cast<int>(secs / 3600);
    minute = static_cast<int>(secs / 60 % 60);
    second = static_cast<int>(secs % 60);
  } else {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm;
    if (localtime_r(&t, &tm) != nullptr) {
      year = tm.tm_year + 1900;
      month = tm.tm_mon + 1;
      day = tm.tm_mday;
      hour = tm.tm_hour;
      minute = tm.tm_min;
      second = tm.tm_sec;
    }
  }
  if (year < 1980) {
    *date = (1 << 5) | 1;  // 1980-01-01 00:00:00, the earliest DOS can hold
    *time = 0;
    return;
  }
  if (year > 1980 + 127) {
    *date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);  // 2107-12-31 23:59:58
    *time = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  *date = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
  *time = static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

}  // namespace dos::detail

namespace dos::detail {

int64_t unpack_time(uint16_t date, uint16_t time) {
  struct tm tm = {};
  tm.tm_year = 80 + (date >> 9);
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

}  // namespace dos::detail
