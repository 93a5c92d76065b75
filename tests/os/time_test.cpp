/*
 * Tests the os time helpers: local-to-Unix conversion against the system clock, rejection of
 * impossible dates, thread and process ids, and the monotonic clock.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "Time.h"

namespace {

TEST(Time, LocalToUnixRoundTripsNow) {
  const os::LocalTime now = os::Now();
  std::int64_t secs = 0;
  ASSERT_TRUE(os::LocalToUnix(now, secs));
  // Two seconds of slack cover a second boundary crossed between the two reads.
  EXPECT_LE(std::llabs(secs - os::UnixTime()), 2);
}

TEST(Time, LocalToUnixRejectsInvalidFields) {
  // Each case puts exactly one field out of range, for example 29 February in the non-leap year
  // 2023.
  const os::LocalTime bad[] = {
      {2024, 13, 1, 0, 0, 0, 0}, {2023, 2, 29, 0, 0, 0, 0}, {2024, 2, 30, 0, 0, 0, 0},
      {2024, 4, 31, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0}, {2024, 1, 0, 0, 0, 0, 0}, {2024, 1, 1, 0, 60, 0, 0},
  };
  for (const auto& t : bad) {
    std::int64_t out = 0;
    EXPECT_FALSE(os::LocalToUnix(t, out)) << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":" << t.minute;
  }
  std::int64_t leap = 0;
  // Because 29 February is accepted in 2024, the rejection above comes from the calendar and not
  // from the day number itself.
  EXPECT_TRUE(os::LocalToUnix({2024, 2, 29, 12, 0, 0, 0}, leap));
}

TEST(Time, ThreadAndProcessIds) {
  const std::uint32_t mine = os::CurrentThreadId();
  std::uint32_t other = 0;
  std::thread([&] { other = os::CurrentThreadId(); }).join();
  EXPECT_NE(mine, other);
  EXPECT_NE(os::CurrentProcessId(), 0u);
}

TEST(Time, MonotonicClockAdvancesOverSleep) {
  const std::uint64_t before = os::MonotonicMillis();
  os::SleepMillis(20);
  EXPECT_GE(os::MonotonicMillis() - before, 20u);
}

}  // namespace
