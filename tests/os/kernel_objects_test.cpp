// Named events and mutexes within one process: the rules every platform's
// implementation keeps.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KernelObjects.h"
#include "MachineRoot.h"
#include "OtherThread.h"

namespace {

using os::OpenResult;
using os::WaitResult;
using namespace std::chrono_literals;

// Millisecond timeout for waits that should succeed at once; it is long only so that a wrong
// result fails the test instead of hanging it.
constexpr std::uint32_t kWaitMs = 10000;

using ostest::OnOtherThread;

// Each test gets its own fixture. `root` is declared before `k`, so it is constructed before
// `Default()` is called to bind `k`.
class KernelObjectsTest : public ::testing::Test {
 protected:
  velotest::MachineRoot root;
  os::KernelObjects& k = os::KernelObjects::Default();
};

// ---- within one process ------------------------------------------------------

TEST_F(KernelObjectsTest, EventResetModesAndInitialState) {
  // `secondWait` is the result a zero-timeout wait should give on an initially set event that one
  // wait has already taken: Signaled for manual reset, Timeout for auto reset, whose first wait
  // cleared it.
  struct Case {
    bool manual;
    WaitResult secondWait;
  } cases[] = {{true, WaitResult::Signaled}, {false, WaitResult::Timeout}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manual ? "manual" : "auto");
    // The suffix keeps the two passes on different names, so the second pass creates new events
    // instead of opening the first pass's ones.
    const std::string suffix = c.manual ? "m" : "a";
    // One name has the `Global\` prefix and the other is bare, so each reset mode is tried in both
    // namespaces.
    auto set = k.CreateEvent("Global\\initially-set-" + suffix, c.manual, true);
    auto unset = k.CreateEvent("initially-unset-" + suffix, c.manual, false);
    ASSERT_TRUE(set && unset);

    EXPECT_TRUE(set->IsSet());
    EXPECT_TRUE(set->IsSet()) << "IsSet does not consume the signal";
    EXPECT_EQ(set->Wait(os::kInfinite), WaitResult::Signaled);
    EXPECT_EQ(set->Wait(0), c.secondWait);
    // Only a manual-reset event is still set after the `kInfinite` wait succeeded.
    EXPECT_EQ(set->IsSet(), c.manual);

    EXPECT_FALSE(unset->IsSet());
    EXPECT_EQ(unset->Wait(0), WaitResult::Timeout);
    // A nonzero timeout on an unset event must also end in Timeout, not block or fail.
    EXPECT_EQ(unset->Wait(30), WaitResult::Timeout);
    ASSERT_TRUE(unset->Set());
    EXPECT_TRUE(unset->IsSet());
    ASSERT_TRUE(unset->Reset());
    EXPECT_FALSE(unset->IsSet());
    EXPECT_EQ(unset->Wait(0), WaitResult::Timeout);
  }
}

// Two threads block on an unset event. A single Set must wake exactly one of them for auto reset
// and both for manual reset.
TEST_F(KernelObjectsTest, SetReleasesOneWaiterOfAnAutoResetEventAndAllOfAManualOne) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    auto event = k.CreateEvent(manual ? "waiters-m" : "waiters-a", manual, false);
    ASSERT_TRUE(event);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&] {
        // Only a Signaled wait is counted, so a waiter that times out after 10 s leaves `released`
        // short and the `WaitUntil` check fails.
        if (event->Wait(10000) == WaitResult::Signaled) ++released;
      });
    }
    std::this_thread::sleep_for(50ms);  // let both block
    event->Set();
    if (manual) {
      EXPECT_TRUE(velotest::WaitUntil([&] { return released == 2; }));
    } else {
      EXPECT_TRUE(velotest::WaitUntil([&] { return released == 1; }));
      // Gives a wrongly released second waiter time to increment `released` before the count is
      // checked.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(released, 1) << "one Set released two waiters";
      EXPECT_FALSE(event->IsSet()) << "the released waiter consumes the signal";
      // The second Set frees the remaining waiter, so the join below does not wait out its 10 s
      // timeout.
      event->Set();
      EXPECT_TRUE(velotest::WaitUntil([&] { return released == 2; }));
    }
    for (auto& t : waiters) t.join();
  }
}

// WaitAny picks the first signalled object in list order and consumes only that one.
TEST_F(KernelObjectsTest, WaitAnyTakesTheLowestSignalledObjectOnly) {
  auto unset = k.CreateEvent("any-unset", false, false);
  auto autoSet = k.CreateEvent("Global\\any-auto", false, true);
  auto manualSet = k.CreateAnonymousEvent(true, true);
  ASSERT_TRUE(unset && autoSet && manualSet);

  // Index 0 is unset, so index 1, the set auto-reset event, wins; taking it clears it, while index
  // 2 is left alone.
  auto r = k.WaitAny({unset.get(), autoSet.get(), manualSet.get()}, 0);
  EXPECT_EQ(r.result, WaitResult::Signaled);
  EXPECT_EQ(r.index, 1u);
  EXPECT_FALSE(autoSet->IsSet());
  EXPECT_TRUE(manualSet->IsSet()) << "only the chosen object is taken";

  // With `autoSet` now cleared, the manual event at index 2 is chosen, and being manual it stays
  // set.
  r = k.WaitAny({unset.get(), autoSet.get(), manualSet.get()}, 0);
  EXPECT_EQ(r.result, WaitResult::Signaled);
  EXPECT_EQ(r.index, 2u);

  manualSet->Reset();
  // After the Reset nothing in the list is signalled, so the 40 ms wait runs out.
  EXPECT_EQ(k.WaitAny({unset.get(), autoSet.get(), manualSet.get()}, 40).result, WaitResult::Timeout);

  // A free mutex counts as signalled, and the wait makes the caller its owner.
  auto mutex = k.CreateMutex("any-mutex", false);
  ASSERT_TRUE(mutex);
  autoSet->Set();
  // The free mutex at index 0 is chosen, so `autoSet` at index 1 keeps its signal.
  r = k.WaitAny({mutex.get(), autoSet.get()}, 0);
  EXPECT_EQ(r.result, WaitResult::Signaled);
  EXPECT_EQ(r.index, 0u);
  EXPECT_TRUE(autoSet->IsSet());
  // The main thread now owns the mutex, so a zero-timeout wait from another thread fails; the
  // lambda's result comes back to this thread.
  EXPECT_EQ(OnOtherThread([&] { return mutex->Wait(0); }), WaitResult::Timeout);
  EXPECT_TRUE(mutex->Release());

  // An empty list yields Failed rather than Timeout.
  EXPECT_EQ(k.WaitAny({}, 0).result, WaitResult::Failed);
}

// `busy` is owned by the main thread, so the other thread's WaitAny cannot take it, and `a` is
// never set. Only `b`, set after 100 ms, can end the wait.
TEST_F(KernelObjectsTest, BlockedWaitAnyWakesWhenAnotherThreadSets) {
  auto a = k.CreateEvent("Global\\wake-a", false, false);
  auto b = k.CreateEvent("wake-b", false, false);
  auto busy = k.CreateMutex("wake-mutex", true);
  ASSERT_TRUE(a && b && busy);
  std::thread setter([&] {
    std::this_thread::sleep_for(100ms);
    b->Set();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto r = OnOtherThread([&] { return k.WaitAny({busy.get(), a.get(), b.get()}, 10000); });
  setter.join();
  EXPECT_EQ(r.result, WaitResult::Signaled);
  EXPECT_EQ(r.index, 2u);
  // Far below the 10 s timeout, so the wait must have woken on the Set rather than by timing out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(KernelObjectsTest, MutexIsRecursiveAndOnlyItsOwnerReleasesIt) {
  OpenResult r;
  auto mutex = k.CreateMutex("Global\\recursive", false, &r);
  ASSERT_TRUE(mutex);
  EXPECT_EQ(r, OpenResult::Created);
  // Release returns false when the calling thread does not own the mutex.
  EXPECT_FALSE(mutex->Release()) << "nobody owns it yet";

  ASSERT_EQ(mutex->Wait(0), WaitResult::Signaled);
  // The owner's second wait succeeds at once and raises its ownership count to two.
  ASSERT_EQ(mutex->Wait(kWaitMs), WaitResult::Signaled);
  EXPECT_FALSE(OnOtherThread([&] { return mutex->Release(); })) << "released by a thread that does not own it";
  EXPECT_EQ(OnOtherThread([&] { return mutex->Wait(0); }), WaitResult::Timeout);

  EXPECT_TRUE(mutex->Release());
  // One Release brings the count from two to one, so the mutex is still held.
  EXPECT_EQ(OnOtherThread([&] { return mutex->Wait(20); }), WaitResult::Timeout) << "still owned once";
  EXPECT_TRUE(mutex->Release());
  // The count is now zero, so a third Release fails.
  EXPECT_FALSE(mutex->Release());

  // Free again: another thread takes it (and keeps it, as the thread ends).
  EXPECT_EQ(OnOtherThread([&] { return mutex->Wait(0); }), WaitResult::Signaled);
}

// An initial-owner request only takes effect when the call actually creates the mutex.
TEST_F(KernelObjectsTest, InitialOwnerAppliesOnlyToTheCreator) {
  OpenResult r;
  auto mine = k.CreateMutex("owned", true, &r);
  ASSERT_TRUE(mine);
  EXPECT_EQ(r, OpenResult::Created);
  EXPECT_EQ(OnOtherThread([&] { return mine->Wait(0); }), WaitResult::Timeout);

  const bool otherOwns = OnOtherThread([&] {
    OpenResult opened;
    auto again = k.CreateMutex("owned", true, &opened);
    // True only if the second CreateMutex opened the existing mutex and that thread could release
    // it, i.e. if opening had made it the owner.
    return opened == OpenResult::Opened && again && again->Release();
  });
  EXPECT_FALSE(otherOwns);
  EXPECT_TRUE(mine->Release());
}

// The other thread takes the mutex and ends without releasing it.
TEST_F(KernelObjectsTest, MutexOfAThreadThatEndedIsAbandoned) {
  auto mutex = k.CreateMutex("ended-owner", false);
  ASSERT_TRUE(mutex);
  ASSERT_EQ(OnOtherThread([&] { return mutex->Wait(0); }), WaitResult::Signaled);

  EXPECT_EQ(mutex->Wait(kWaitMs), WaitResult::Abandoned);
  // The Abandoned wait did grant ownership, so this wait makes the count two; two Releases succeed
  // and a third fails.
  EXPECT_EQ(mutex->Wait(0), WaitResult::Signaled) << "the new owner holds it normally";
  EXPECT_TRUE(mutex->Release());
  EXPECT_TRUE(mutex->Release());
  EXPECT_FALSE(mutex->Release());
}

TEST_F(KernelObjectsTest, CreateOpenAndTheEndOfTheLastHandle) {
  // Preset to Created so the check proves OpenEvent wrote NotFound.
  OpenResult r = OpenResult::Created;
  EXPECT_EQ(k.OpenEvent("Global\\life", &r), nullptr);
  EXPECT_EQ(r, OpenResult::NotFound);

  auto first = k.CreateEvent("Global\\life", true, false, &r);
  ASSERT_TRUE(first);
  EXPECT_EQ(r, OpenResult::Created);
  // CreateEvent on an existing name opens it and ignores its mode and initial-state arguments: the
  // event stays manual reset and unset.
  auto second = k.CreateEvent("Global\\life", false, true, &r);
  ASSERT_TRUE(second);
  EXPECT_EQ(r, OpenResult::Opened);
  EXPECT_FALSE(second->IsSet()) << "the creator's state stays";
  auto third = k.OpenEvent("Global\\life", &r);
  ASSERT_TRUE(third);
  EXPECT_EQ(r, OpenResult::Opened);
  EXPECT_EQ(third->name(), "Global\\life");

  first->Set();
  EXPECT_TRUE(third->IsSet());
  // Waiting through another handle leaves the shared manual-reset event set.
  EXPECT_EQ(second->Wait(0), WaitResult::Signaled);
  EXPECT_TRUE(third->IsSet()) << "manual reset, as created";

  // Another kind under the same name is refused.
  EXPECT_EQ(k.CreateMutex("Global\\life", false, &r), nullptr);
  // Failed rather than InvalidName: the name is valid but already belongs to an event.
  EXPECT_EQ(r, OpenResult::Failed);
  EXPECT_EQ(k.OpenMutex("Global\\life", &r), nullptr);
  EXPECT_EQ(r, OpenResult::Failed);

  // Two of the three handles go away; the object lives while any handle remains.
  first.reset();
  second.reset();
  EXPECT_TRUE(k.OpenEvent("Global\\life", &r)) << "one handle still holds it";
  third.reset();
  // With the last handle gone the name no longer exists, so the next Create starts over with its
  // own arguments.
  EXPECT_EQ(k.OpenEvent("Global\\life", &r), nullptr);
  EXPECT_EQ(r, OpenResult::NotFound);

  auto fresh = k.CreateEvent("Global\\life", false, false, &r);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(r, OpenResult::Created);
  EXPECT_FALSE(fresh->IsSet());

  // Mutexes follow the same rule: dropping the only handle removes the name.
  auto mutex = k.CreateMutex("life-mutex", false, &r);
  EXPECT_EQ(r, OpenResult::Created);
  mutex.reset();
  EXPECT_EQ(k.OpenMutex("life-mutex", &r), nullptr);
  EXPECT_EQ(r, OpenResult::NotFound);
}

// A bare name and its `Local\` form refer to one object, `Global\` is a separate space, and case
// matters.
TEST_F(KernelObjectsTest, NamespacesOfNames) {
  OpenResult r;
  auto bare = k.CreateEvent("spaced", true, false, &r);
  ASSERT_EQ(r, OpenResult::Created);
  auto local = k.CreateEvent("Local\\spaced", true, false, &r);
  EXPECT_EQ(r, OpenResult::Opened) << "a bare name is a Local name";
  auto global = k.CreateEvent("Global\\spaced", true, false, &r);
  EXPECT_EQ(r, OpenResult::Created) << "Global and Local names are apart";
  auto otherCase = k.CreateEvent("SPACED", true, false, &r);
  EXPECT_EQ(r, OpenResult::Created) << "names are case-sensitive";
  ASSERT_TRUE(bare && local && global && otherCase);
  // The Set through the bare handle shows up on the `Local\` handle but not on the separate
  // `Global\` event.
  bare->Set();
  EXPECT_TRUE(local->IsSet());
  EXPECT_FALSE(global->IsSet());
}

TEST_F(KernelObjectsTest, InvalidNamesAreRefused) {
  // 253 characters; with the 7-character `Global\` prefix this makes 260, the largest name
  // accepted below, and the extra "y" makes 261.
  const std::string longest(260 - 7, 'x');
  // Refused: empty names and bare prefixes, a backslash or slash anywhere past the prefix, an
  // embedded NUL (length 6 includes it), and over-long names.
  const std::vector<std::string> invalid = {
      "", "Global\\", "Local\\", "a\\b", "Global\\a\\b", "Local\\a/b", "a/b", "/", "Global\\" + longest + "y",
      std::string("nul\0in", 6),
      // Not UTF-8: each stray byte counts, so these are far too long.
      std::string(5000, '\x80'), "Global\\" + std::string(300, '\xBF'),
  };
  for (const auto& name : invalid) {
    SCOPED_TRACE(name);
    // Reset to Created before each call, so each InvalidName check sees a value that call wrote.
    OpenResult r = OpenResult::Created;
    EXPECT_EQ(k.CreateEvent(name, true, false, &r), nullptr);
    EXPECT_EQ(r, OpenResult::InvalidName);
    r = OpenResult::Created;
    EXPECT_EQ(k.OpenEvent(name, &r), nullptr);
    EXPECT_EQ(r, OpenResult::InvalidName);
    r = OpenResult::Created;
    EXPECT_EQ(k.CreateMutex(name, false, &r), nullptr);
    EXPECT_EQ(r, OpenResult::InvalidName);
  }

  // At the limit, counted in characters: 260 of them, and 130 three-byte ones.
  std::string wide;
  // 130 three-byte sequences make 390 bytes but only 130 characters, so the name fits although its
  // byte count exceeds 260.
  for (int i = 0; i < 130; ++i) wide += "\xE4\xB8\xAD";
  // The `..` name must be accepted like any other name.
  for (const std::string& name : {"Global\\" + longest, wide, std::string("..")}) {
    OpenResult r;
    auto e = k.CreateEvent(name, true, false, &r);
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(r, OpenResult::Created);
    // Setting the event and then seeing it set through a second open shows that the open reached
    // the same object.
    e->Set();
    auto again = k.OpenEvent(name, &r);
    ASSERT_TRUE(again);
    EXPECT_EQ(r, OpenResult::Opened);
    EXPECT_TRUE(again->IsSet());
  }
}

}  // namespace
