// The worker-thread base: start, refusal while a run is not collected, end.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PlatformTestLog.h"
#include "ThreadBase.h"

namespace {

using platformtest::LogCapture;

// WaitingThread's body records its parameter and thread, then blocks on the stop event for up to
// 10 s; OnThreadEnd records its own thread and whether the body had already finished.
class WaitingThread : public CThreadBase {
 public:
  // The destructor joins the worker before the atomics it writes are destroyed.
  ~WaitingThread() override { StopAndJoinThread(); }
  // Setting the stop event lets the body's Wait return well before its 10 s bound.
  void Release() { GetStopEvent().Set(); }

  std::atomic<std::uint32_t> param{0};
  std::atomic<bool> bodyDone{false};
  std::atomic<int> hookCalls{0};
  std::atomic<bool> hookSawBodyDone{false};
  std::thread::id bodyThread, hookThread;
  // The test owns this flag, so the body's end can still be checked after the object is destroyed.
  std::atomic<bool>* outsideDone = nullptr;  // outlives the object

 protected:
  std::uint32_t ThreadCallbackFunc(std::uint32_t p) override {
    param = p;
    bodyThread = std::this_thread::get_id();
    GetStopEvent().Wait(10000);
    bodyDone = true;
    if (outsideDone) *outsideDone = true;
    return 0;
  }
  void OnThreadEnd() override {
    hookThread = std::this_thread::get_id();
    // A true value here shows that the hook runs after the body has returned.
    hookSawBodyDone = bodyDone.load();
    ++hookCalls;
  }
};

TEST(ThreadBaseTest, RunsBodyThenHookOnTheWorkerAndCanStartAgain) {
  platformtest::LogFolder();
  WaitingThread t;
  // With nothing started, the wait reports 0 rather than an ended run.
  EXPECT_EQ(t.WaitThreadEnd(10), 0);  // nothing started
  ASSERT_EQ(t.StartThread(42, 1000), 1);
  EXPECT_EQ(t.WaitThreadEnd(50), 0);  // still in its body
  t.Release();
  ASSERT_EQ(t.WaitThreadEnd(5000), 1);
  EXPECT_EQ(t.param.load(), 42u);
  EXPECT_EQ(t.hookCalls.load(), 1);
  EXPECT_TRUE(t.hookSawBodyDone.load());
  EXPECT_NE(t.bodyThread, std::this_thread::get_id());
  EXPECT_EQ(t.hookThread, t.bodyThread);

  // Collected: the object starts again.
  ASSERT_EQ(t.StartThread(7, 1000), 1);
  t.Release();
  ASSERT_EQ(t.WaitThreadEnd(5000), 1);
  EXPECT_EQ(t.param.load(), 7u);
  EXPECT_EQ(t.hookCalls.load(), 2);
}

TEST(ThreadBaseTest, RefusesToStartBeforeTheEarlierRunIsCollected) {
  platformtest::LogFolder();
  LogCapture log;
  WaitingThread t;
  ASSERT_EQ(t.StartThread(1, 1000), 1);
  EXPECT_EQ(t.StartThread(2, 1000), 0);
  t.Release();
  // Ended but not yet collected: still refused.
  for (int i = 0; i < 500 && t.hookCalls.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(t.hookCalls.load(), 1);
  EXPECT_EQ(t.StartThread(3, 1000), 0);
  EXPECT_EQ(t.param.load(), 1u);
  EXPECT_TRUE(log.Has("thread can not start again before thread stop!"));
  EXPECT_EQ(t.WaitThreadEnd(5000), 1);
}

TEST(ThreadBaseTest, CountsRunningThreadsUntilTheirEnd) {
  platformtest::LogFolder();
  // The count is shared by all objects, so it is checked relative to this baseline.
  const int before = CThreadBase::RunningThreadCount();
  WaitingThread a, b;
  ASSERT_EQ(a.StartThread(0, 1000), 1);
  ASSERT_EQ(b.StartThread(0, 1000), 1);
  EXPECT_EQ(CThreadBase::RunningThreadCount(), before + 2);
  a.Release();
  ASSERT_EQ(a.WaitThreadEnd(5000), 1);
  EXPECT_EQ(CThreadBase::RunningThreadCount(), before + 1);
  b.Release();
  ASSERT_EQ(b.WaitThreadEnd(5000), 1);
  EXPECT_EQ(CThreadBase::RunningThreadCount(), before);
}

TEST(ThreadBaseTest, DestructorStopsARunningThread) {
  platformtest::LogFolder();
  std::atomic<bool> done{false};
  auto t = std::make_unique<WaitingThread>();
  t->outsideDone = &done;
  ASSERT_EQ(t->StartThread(0, 1000), 1);
  EXPECT_FALSE(done.load());
  // Because the flag is already true when reset returns, destruction waited for the body to
  // finish.
  t.reset();  // the body has ended before the object is gone
  EXPECT_TRUE(done.load());
}

}  // namespace
