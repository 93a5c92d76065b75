#pragma once
// Clock and thread facts.

#include <cstdint>

namespace os {

struct LocalTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

LocalTime Now();
// Seconds since 1970 (UTC).
std::int64_t UnixTime();
// Converts a local date and time to seconds since 1970; false when the fields
// do not form a valid local time (month 13, 30 February, ...).
bool LocalToUnix(const LocalTime& t, std::int64_t& out);
// The same with the wall clock read as the zone's standard time whatever the
// date (no daylight saving), so that every wall-clock time has a value, one
// inside the spring gap included; false only for fields that form no date.
bool StandardLocalToUnix(const LocalTime& t, std::int64_t& out);
// Milliseconds from an arbitrary start, never going backwards.
std::uint64_t MonotonicMillis();
// The calling thread's id as the system reports it.
std::uint32_t CurrentThreadId();
std::uint32_t CurrentProcessId();
void SleepMillis(std::uint32_t ms);

}  // namespace os
