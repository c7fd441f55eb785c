// Host times in DOS form against the C library's local time, in one zone
// per process (the offsets found are kept for the run, as a run keeps its
// zone).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/drive.h"

namespace {

// The DOS date and time of t as the C library gives its local time.
void reference(int64_t t, uint16_t* date, uint16_t* time) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  ASSERT_NE(localtime_r(&tt, &tm), nullptr);
  *date =
      static_cast<uint16_t>((tm.tm_year + 1900 - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  *time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}

// A zone that kept summer time until 2019 and one offset since: times on
// both sides of its last changes, then times spread over 1985 to 2100 in
// an order that jumps between years, so that the offsets found for earlier
// times are met again from either side.
TEST(Clock, DatesAgreeWithTheLocalTime) {
  setenv("TZ", "America/Sao_Paulo", 1);
  tzset();
  std::vector<int64_t> times;
  for (int64_t change : {1541300400LL, 1550368800LL}) {  // 2018-11-04 03:00, 2019-02-17 02:00 UTC
    for (int64_t d = -2; d <= 2; d++) times.push_back(change + d);
  }
  uint64_t x = 12345;
  const int64_t from = 473385600;   // 1985-01-01
  const int64_t to = 4102444800LL;  // 2100-01-01
  for (int i = 0; i < 5000; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    times.push_back(from + static_cast<int64_t>((x >> 16) % static_cast<uint64_t>(to - from)));
  }
  for (int64_t t : times) {
    uint16_t date = 0, time = 0, want_date = 0, want_time = 0;
    dos::detail::pack_time(t, &date, &time);
    reference(t, &want_date, &want_time);
    ASSERT_EQ(date, want_date) << "at " << t;
    ASSERT_EQ(time, want_time) << "at " << t;
  }
}

}  // namespace
