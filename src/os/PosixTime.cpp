// Clock and thread facts on POSIX.

#include "Time.h"

#include <cerrno>
#include <ctime>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace os {

// Takes the wall clock with nanoseconds and splits the seconds with localtime_r, which fills our
// own tm rather than a shared static one; tm's year counts from 1900 and its month from 0, hence
// the shifts.
LocalTime Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  const time_t secs = ts.tv_sec;
  ::localtime_r(&secs, &tm);
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  // Truncates to whole milliseconds, so 999999999 ns gives 999, never 1000.
  t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

std::int64_t UnixTime() { return static_cast<std::int64_t>(::time(nullptr)); }

namespace {
// Days are only bounded by 31 here; whether a day exists in its month is left to mktime.
bool FieldsInRange(const LocalTime& t) {
  return !(t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour < 0 || t.hour > 23 || t.minute < 0 ||
           t.minute > 59 || t.second < 0 || t.second > 59 || t.millisecond < 0 || t.millisecond > 999 ||
           t.year < 1900);
}

struct tm TmOf(const LocalTime& t, int isDst) {
  struct tm tm = {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = isDst;
  return tm;
}
}  // namespace

bool StandardLocalToUnix(const LocalTime& t, std::int64_t& out) {
  if (!FieldsInRange(t)) return false;
  // An isDst of 0 makes mktime read the fields as standard time even in summer; nothing is
  // compared afterwards, so 31 April is normalised, not refused.
  struct tm tm = TmOf(t, 0);
  const time_t r = ::mktime(&tm);
  if (r == static_cast<time_t>(-1)) return false;
  out = static_cast<std::int64_t>(r);
  return true;
}

bool LocalToUnix(const LocalTime& t, std::int64_t& out) {
  if (!FieldsInRange(t)) return false;
  // An isDst of -1 lets mktime decide whether daylight saving applies.
  struct tm tm = TmOf(t, -1);
  const time_t r = ::mktime(&tm);
  if (r == static_cast<time_t>(-1)) return false;
  // mktime normalises (30 February becomes 2 March, a skipped hour moves):
  // only a time that comes back unchanged is a real local time.
  if (tm.tm_year != t.year - 1900 || tm.tm_mon != t.month - 1 || tm.tm_mday != t.day ||
      tm.tm_hour != t.hour || tm.tm_min != t.minute || tm.tm_sec != t.second)
    return false;
  out = static_cast<std::int64_t>(r);
  return true;
}

std::uint64_t MonotonicMillis() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 3 s and 250000000 ns give 3250 ms.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec / 1000000);
}

std::uint32_t CurrentThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

void SleepMillis(std::uint32_t ms) {
  struct timespec ts;
  // For example, 2500 ms gives 2 s and 500000000 ns, keeping tv_nsec below one second.
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the time still left into ts, so after a signal the sleep resumes with only
  // the rest.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace os
