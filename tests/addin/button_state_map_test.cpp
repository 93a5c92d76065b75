// The per-window state of the update button: lookups never refresh a stamp,
// updates do, and the oldest-stamped record goes beyond 200.

#include <gtest/gtest.h>

#include "MeetingController.h"

namespace {

// A hand-set clock: fn captures this, so the Clock must outlive the map, and tests move now to
// control each stamp.
struct Clock {
  std::int64_t now = 1000;
  CButtonStateMap::Clock fn() {
    return [this] { return now; };
  }
};

// The control is the map's key, and the account is the same for every record.
RibbonButtonState Record(std::uintptr_t control, std::int32_t enabled, const std::string& eventId = "") {
  RibbonButtonState r;
  r.control = control;
  r.enabled = enabled;
  r.eventId = eventId;
  r.account = "alice";
  return r;
}

// The first getOrInsert stores the record, stamps the argument and returns its enabled value; a
// second one overwrites the argument with the stored values and stamps the argument with now, yet
// leaves the stored stamp at 1000; only update replaces and restamps, and it never inserts.
TEST(ButtonStateMap, StoredValuesWinAndLookupsKeepTheStamp) {
  Clock clock;
  CButtonStateMap map(clock.fn());
  RibbonButtonState first = Record(1, 1, "678");
  EXPECT_FALSE(map.contains(1));
  EXPECT_EQ(map.getOrInsert(first), 1);
  EXPECT_EQ(first.stamp, 1000);
  ASSERT_TRUE(map.contains(1));

  clock.now = 2000;
  RibbonButtonState later = Record(1, 0, "999");
  EXPECT_EQ(map.getOrInsert(later), 1);
  EXPECT_EQ(later.eventId, "678");
  EXPECT_EQ(later.enabled, 1);
  EXPECT_EQ(later.stamp, 2000);
  EXPECT_EQ(map.find(1)->stamp, 1000);

  later.enabled = 0;
  map.update(later);
  EXPECT_EQ(map.find(1)->enabled, 0);
  EXPECT_EQ(map.find(1)->stamp, 2000);

  RibbonButtonState unknown = Record(2, 1);
  map.update(unknown);
  EXPECT_FALSE(map.contains(2));
  EXPECT_EQ(map.size(), 1u);
}

TEST(ButtonStateMap, EvictsTheOldestStampBeyond200) {
  Clock clock;
  CButtonStateMap map(clock.fn());
  // Control 500 is the oldest; the others share one stamp.
  RibbonButtonState oldest = Record(500, 1);
  map.getOrInsert(oldest);
  clock.now = 1001;
  for (std::uintptr_t c = 1; c < CButtonStateMap::kMaxRecords; ++c) {
    RibbonButtonState r = Record(c, 1);
    map.getOrInsert(r);
  }
  ASSERT_EQ(map.size(), 200u);
  // A lookup does not make a record younger.
  RibbonButtonState lookup = Record(500, 0);
  map.getOrInsert(lookup);
  RibbonButtonState extra = Record(1000, 0);
  // The return is the new record's enabled value, 0, and record 500 is evicted because its stamp
  // of 1000 is still the smallest.
  EXPECT_EQ(map.getOrInsert(extra), 0);
  EXPECT_EQ(map.size(), 200u);
  EXPECT_FALSE(map.contains(500));
  EXPECT_TRUE(map.contains(1000));

  // Equal stamps: the first in key order goes.
  RibbonButtonState another = Record(1001, 1);
  // Records 1 to 199 and 1000 now all carry 1001, so the smallest key, 1, is evicted.
  map.getOrInsert(another);
  EXPECT_FALSE(map.contains(1));
  EXPECT_TRUE(map.contains(2));
  EXPECT_EQ(map.size(), 200u);
}

// Only http or https with a host and no space or line break count; the scheme is matched in any
// case.
TEST(DownloadAddress, OnlyWebAddressesAreOpened) {
  const struct {
    const char* url;
    bool web;
  } cases[] = {
      {"https://download.orra.example/client", true},
      {"HTTP://download.orra.example", true},
      {"file:///usr/bin/xterm", false},
      {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"https://a.example/x y", false},
      {"https://a.example/\n--new", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebAddress(c.url), c.web) << c.url;
}

}  // namespace
