// Clock and thread facts on Windows.

#include "Time.h"

#include <windows.h>

namespace os {

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDelta = 116444736000000000LL;

std::int64_t ToInt(const FILETIME& f) {
  return (static_cast<std::int64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

bool FieldsInRange(const LocalTime& t) {
  return !(t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour < 0 || t.hour > 23 || t.minute < 0 ||
           t.minute > 59 || t.second < 0 || t.second > 59 || t.millisecond < 0 || t.millisecond > 999 ||
           t.year < 1900 || t.year > 30827);
}

SYSTEMTIME SystemTimeOf(const LocalTime& t) {
  SYSTEMTIME s = {};
  s.wYear = static_cast<WORD>(t.year);
  s.wMonth = static_cast<WORD>(t.month);
  s.wDay = static_cast<WORD>(t.day);
  s.wHour = static_cast<WORD>(t.hour);
  s.wMinute = static_cast<WORD>(t.minute);
  s.wSecond = static_cast<WORD>(t.second);
  return s;
}

}  // namespace

LocalTime Now() {
  SYSTEMTIME st;
  ::GetLocalTime(&st);
  LocalTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  return t;
}

std::int64_t UnixTime() {
  FILETIME f;
  ::GetSystemTimeAsFileTime(&f);
  return (ToInt(f) - kEpochDelta) / 10000000LL;
}

bool StandardLocalToUnix(const LocalTime& t, std::int64_t& out) {
  if (!FieldsInRange(t)) return false;
  const SYSTEMTIME local = SystemTimeOf(t);
  // The conversion refuses a day the month does not have.
  FILETIME f;
  if (!::SystemTimeToFileTime(&local, &f)) return false;
  // The zone's standard offset, whatever the date: UTC = local + Bias + StandardBias (minutes).
  TIME_ZONE_INFORMATION zone;
  if (::GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return false;
  out = (ToInt(f) - kEpochDelta) / 10000000LL + (static_cast<std::int64_t>(zone.Bias) + zone.StandardBias) * 60;
  return true;
}

bool LocalToUnix(const LocalTime& t, std::int64_t& out) {
  if (!FieldsInRange(t)) return false;
  SYSTEMTIME local = SystemTimeOf(t);
  // The conversion refuses a day the month does not have.
  FILETIME check;
  if (!::SystemTimeToFileTime(&local, &check)) return false;
  SYSTEMTIME utc;
  if (!::TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc)) return false;
  // A local time skipped by a clock change does not come back unchanged.
  SYSTEMTIME back;
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &back)) return false;
  if (back.wYear != local.wYear || back.wMonth != local.wMonth || back.wDay != local.wDay ||
      back.wHour != local.wHour || back.wMinute != local.wMinute || back.wSecond != local.wSecond)
    return false;
  FILETIME f;
  if (!::SystemTimeToFileTime(&utc, &f)) return false;
  out = (ToInt(f) - kEpochDelta) / 10000000LL;
  return true;
}

std::uint64_t MonotonicMillis() {
  // The performance counter, not the tick count: that one moves in steps of
  // 10 to 16 ms, so a 20 ms wait could read as 16.
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER f;
    return ::QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? static_cast<std::uint64_t>(f.QuadPart) : 0u;
  }();
  LARGE_INTEGER c;
  if (!frequency || !::QueryPerformanceCounter(&c)) return ::GetTickCount64();
  const auto counter = static_cast<std::uint64_t>(c.QuadPart);
  return counter / frequency * 1000u + counter % frequency * 1000u / frequency;
}

std::uint32_t CurrentThreadId() { return ::GetCurrentThreadId(); }

std::uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

void SleepMillis(std::uint32_t ms) { ::Sleep(ms); }

}  // namespace os
