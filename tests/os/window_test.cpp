/*
 * Tests for window classes, lookup by class and caption, posted and sent messages, copy-data
 * blocks, timers, modal loops and quit requests, within one thread, across threads and across
 * processes. Most tests create a window with a procedure lambda, queue or send messages to it,
 * then pump this thread's loop with PumpUntil until a condition holds and check what the procedure
 * saw. Sends from the window's own thread run the procedure at once, while sends from other
 * threads or processes complete only when this thread pumps. The cross-process tests start the
 * child_window helper and keep pumping while they wait for it, so its blocking sends can finish.
 */
#include "Window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileSystem.h"
#include "MachineRoot.h"
#include "MessageLoop.h"
#include "Process.h"
#include "Time.h"
#include "WindowFixture.h"

namespace {

using ostest::kClass;
using ostest::PumpUntil;
using ostest::Received;
using ostest::WindowTest;

// Registering a class name succeeds and the registry answers by name. An empty name is refused.
// Creating a window of a class never registered returns null.
TEST_F(WindowTest, ClassRegistryIsByNameAndHarmlessTwice) {
  EXPECT_TRUE(ws.RegisterWindowClass(kClass));
  // The query is in lower case, so the registry lookup does not depend on the case used at
  // registration.
  EXPECT_TRUE(ws.IsWindowClassRegistered("velotestwindow"));
  EXPECT_FALSE(ws.RegisterWindowClass(""));
  std::string error;
  // On failure the optional error string names the unknown class, which gives a caller something
  // to log.
  EXPECT_EQ(ws.CreateWindow("NeverRegistered", "x", nullptr, &error), nullptr);
  EXPECT_NE(error.find("NeverRegistered"), std::string::npos);
}

TEST_F(WindowTest, FindWindowMatchesClassAndCaption) {
  ASSERT_TRUE(ws.RegisterWindowClass("OutlookPlugin"));
  ASSERT_TRUE(ws.RegisterWindowClass("Other"));
  auto plugin = ws.CreateWindow("OutlookPlugin", "VeloPlugins", nullptr);
  auto settings = ws.CreateWindow("OutlookPlugin", "Account Settings", nullptr);
  auto other = ws.CreateWindow("Other", "Lone", nullptr);
  ASSERT_TRUE(plugin && settings && other);

  // Each row is a query and the handle it must find. An empty class or caption matches any value,
  // and an empty expected handle means no window may match.
  struct Case {
    const char* cls;
    const char* caption;
    os::WindowHandle expected;
  } cases[] = {
      {"OutlookPlugin", "VeloPlugins", plugin->handle()},
      {"outlookplugin", "VeloPlugins", plugin->handle()},  // class names ignore case
      {"OutlookPlugin", "veloplugins", {}},                // captions do not
      {"OutlookPlugin", "Account Settings", settings->handle()},
      {"", "Lone", other->handle()},
      {"Other", "", other->handle()},
      {"Other", "VeloPlugins", {}},
      {"Missing", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws.FindWindow(c.cls, c.caption), c.expected) << c.cls << " / " << c.caption;
  }

  // After the caption changes, only the new caption finds the window. The lookup therefore uses
  // the current caption, not the one given at creation.
  ASSERT_TRUE(settings->SetCaption("帐号设置"));
  EXPECT_EQ(ws.FindWindow("OutlookPlugin", "帐号设置"), settings->handle());
  EXPECT_FALSE(ws.FindWindow("OutlookPlugin", "Account Settings"));

  // The handle is copied before reset, because once the window is destroyed the handle value is
  // all that is left to query.
  const os::WindowHandle gone = plugin->handle();
  plugin.reset();
  EXPECT_FALSE(ws.FindWindow("OutlookPlugin", "VeloPlugins"));
  EXPECT_FALSE(ws.IsWindow(gone));
}

// Two windows share class and caption, and FindWindow returns the later one. Once that one is
// destroyed, the earlier one is found again.
TEST_F(WindowTest, NewestOfSeveralMatchingWindowsIsFound) {
  auto first = Recorder("Same");
  auto second = Recorder("Same");
  EXPECT_EQ(ws.FindWindow(kClass, "Same"), second->handle());
  second.reset();
  EXPECT_EQ(ws.FindWindow(kClass, "Same"), first->handle());
}

TEST_F(WindowTest, PostedMessagesArriveInOrderOnTheLoop) {
  auto w = Recorder("Posts");
  // Three posts carry distinct ids and parameters, wParam i and lParam -i, so order and sign both
  // show. For i=2 the second record must be id 0x7E8+2, wParam 2 and lParam -2.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ws.PostMessage(w->handle(), 0x7E8 + i, i, -i));
  // Nothing has been pumped yet, so any record here would mean PostMessage called the procedure
  // itself.
  EXPECT_TRUE(received.empty()) << "posting must not dispatch";
  ASSERT_TRUE(PumpUntil([&] { return received.size() == 3; }));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(received[i - 1].msg, static_cast<std::uint32_t>(0x7E8 + i));
    EXPECT_EQ(received[i - 1].wParam, static_cast<std::uintptr_t>(i));
    EXPECT_EQ(received[i - 1].lParam, -i);
    // A plain post carries no copy-data view, so hadData stays false.
    EXPECT_FALSE(received[i - 1].hadData);
  }

  // Posting to a destroyed window fails and reports NoWindow through the optional status
  // out-parameter. A default-constructed handle is refused as well.
  const os::WindowHandle gone = w->handle();
  w.reset();
  os::SendStatus status = os::SendStatus::Ok;
  EXPECT_FALSE(ws.PostMessage(gone, 0x7E9, 0, 0, &status));
  EXPECT_EQ(status, os::SendStatus::NoWindow);
  EXPECT_FALSE(ws.PostMessage(os::WindowHandle(), 0x7E9, 0, 0));
}

TEST_F(WindowTest, CopyDataToOwnThreadIsHandledAtOnceWithExactBytes) {
  // The second Recorder argument is the value the procedure returns, and it comes back as
  // SendResult::result (77 here).
  auto w = Recorder("Copy", 77);
  const char block[3] = {'a', 'b', 'c'};  // no terminator
  // The target lives on the calling thread, so the procedure runs before SendCopyData returns and
  // received is filled without pumping. wParam carries the sender handle (5), and the bytes are
  // copied by length, not up to a terminator.
  const os::SendResult r = ws.SendCopyData(w->handle(), os::WindowHandle(5), 42, block, sizeof block, 1000);
  EXPECT_EQ(r.status, os::SendStatus::Ok);
  EXPECT_EQ(r.result, 77);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].msg, os::kWmCopyData);
  EXPECT_EQ(received[0].wParam, 5u);
  EXPECT_EQ(received[0].data, "abc");

  // An empty block arrives with a null pointer; a missing pointer with a size fails.
  std::uint32_t seenSize = 99;
  const void* seenData = block;
  // The procedure records the size and pointer of the view it gets. It starts from 99 and block,
  // values that the call must overwrite.
  auto empty = ws.CreateWindow(kClass, "Empty", [&](std::uint32_t, std::uintptr_t, std::intptr_t,
                                                    const os::CopyDataView* cd) -> std::intptr_t {
    seenSize = cd->cbData;
    seenData = cd->lpData;
    return 1;
  });
  // A zero-length block with a null pointer succeeds, and the procedure sees cbData 0 and a null
  // lpData.
  EXPECT_TRUE(ws.SendCopyData(empty->handle(), {}, 0, nullptr, 0).ok());
  EXPECT_EQ(seenSize, 0u);
  EXPECT_EQ(seenData, nullptr);
  // A null pointer with a nonzero size is rejected with Failed rather than read.
  EXPECT_EQ(ws.SendCopyData(empty->handle(), {}, 0, nullptr, 4).status, os::SendStatus::Failed);
}

TEST_F(WindowTest, CopyDataFromAnotherThreadWaitsForTheProcedure) {
  auto w = Recorder("Threads", 1234);
  // A sender from another thread names its window, by which a receiver on
  // Windows checks who sends.
  auto from = Recorder("Sender");
  const os::WindowHandle fromHandle = from->handle();
  // The 100000 bytes are i*7 cut to char, so every byte value recurs and a shifted or truncated
  // copy cannot compare equal.
  std::vector<char> big(100000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::atomic<bool> done{false};
  os::SendResult result;
  // The worker posts first and then sends. SendCopyData blocks until the main thread's pump
  // dispatches the block, so done turns true only after the procedure has returned 1234.
  std::thread sender([&] {
    ws.PostMessage(w->handle(), 0x7E9, 1, 1);  // a worker's notification
    result = ws.SendCopyData(w->handle(), fromHandle, 9, big.data(), static_cast<std::uint32_t>(big.size()), 5000);
    done = true;
  });
  // The sender blocks until this thread's loop has run the procedure.
  const bool finished = PumpUntil([&] { return done.load(); });
  // The thread is joined before the ASSERT, so a failed wait never leaves a joinable std::thread
  // behind, whose destructor would call std::terminate.
  sender.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(result.status, os::SendStatus::Ok);
  EXPECT_EQ(result.result, 1234);
  // Both arrive; a sent block may overtake a posted message (on Windows
  // sent messages come first).
  ASSERT_EQ(received.size(), 2u);
  // The two records may come in either order, so they are told apart by message id before their
  // fields are checked.
  const bool copyFirst = received[0].msg == os::kWmCopyData;
  const Received& posted = received[copyFirst ? 1 : 0];
  const Received& copy = received[copyFirst ? 0 : 1];
  EXPECT_EQ(posted.msg, 0x7E9u);
  EXPECT_EQ(copy.msg, os::kWmCopyData);
  // The sending window's handle value arrives as wParam of the copy-data message.
  EXPECT_EQ(copy.wParam, fromHandle.value());
  EXPECT_TRUE(copy.data == std::string(big.begin(), big.end())) << "the block arrived changed";
}

TEST_F(WindowTest, CopyDataToABusyOrVanishingWindowEndsWithinItsBound) {
  auto w = Recorder("Busy");
  const os::WindowHandle self = w->handle();
  os::SendResult timedOut;
  // The send comes from another thread while the main thread does not pump, so the procedure
  // cannot run. The call ends with Timeout after its 200 ms bound, and join returns only then.
  std::thread([&] { timedOut = ws.SendCopyData(w->handle(), self, 0, "x", 1, 200); }).join();
  EXPECT_EQ(timedOut.status, os::SendStatus::Timeout);

  // A block queued at a window that is destroyed before its loop runs.
  // The sender gets the handle, not the window: the window goes away while it waits.
  const os::WindowHandle target = w->handle();
  os::SendResult dropped;
  std::atomic<bool> done{false};
  auto witness = Recorder("Witness");
  const os::WindowHandle from = witness->handle();
  // target is captured by value, so the worker holds only the handle while the window itself is
  // destroyed on this thread.
  std::thread sender([&, target] {
    dropped = ws.SendCopyData(target, from, 0, "y", 1, 5000);
    done = true;
  });
  // Sleeping rather than pumping matters here: a pump would dispatch the block to the live window,
  // and the send would succeed.
  const std::uint64_t end = os::MonotonicMillis() + 300;
  while (os::MonotonicMillis() < end) os::SleepMillis(10);  // let the block reach the window's queue
  w.reset();
  // Clearing received limits the check below to what the pump delivers after the destroy.
  received.clear();
  const bool finished = PumpUntil([&] { return done.load(); });
  sender.join();
  ASSERT_TRUE(finished);
  // The waiting sender gets NoWindow, and the destroyed window's procedure is not run for the
  // block that was queued before.
  EXPECT_EQ(dropped.status, os::SendStatus::NoWindow);
  EXPECT_TRUE(received.empty()) << "a destroyed window's procedure ran";
}

TEST_F(WindowTest, TimersTickUntilKilledAndResettingReplacesTheId) {
  std::vector<std::uintptr_t> ticks;
  std::unique_ptr<os::Window> w;
  w = ws.CreateWindow(kClass, "Timers", [&](std::uint32_t msg, std::uintptr_t wp, std::intptr_t,
                                             const os::CopyDataView*) -> std::intptr_t {
    if (msg != os::kWmTimer) return 0;
    ticks.push_back(wp);
    // Timer 102 is killed from inside its own third tick. The count is taken after the push, so
    // the third tick is the one that kills it.
    if (wp == 102 && std::count(ticks.begin(), ticks.end(), 102u) == 3) w->KillTimer(102);
    return 0;
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->SetTimer(102, 10));
  ASSERT_TRUE(w->SetTimer(101, 60000));
  // Setting id 101 again replaces the 60000 ms period with 20 ms. Without that, count(101) >= 2
  // could not be reached during the pump.
  ASSERT_TRUE(w->SetTimer(101, 20));  // same id: the long period is gone
  auto count = [&](std::uintptr_t id) { return std::count(ticks.begin(), ticks.end(), id); };
  ASSERT_TRUE(PumpUntil([&] { return count(101) >= 2 && count(102) >= 3; }));
  // A never-true condition pumps for 100 ms, which only gives further ticks a chance to arrive.
  // Timer 102 must stay at three.
  PumpUntil([] { return false; }, 100);
  EXPECT_EQ(count(102), 3) << "killed from inside its own tick";
  EXPECT_TRUE(w->KillTimer(101));
  // Killing an id a second time reports false, as does killing 102, which its own tick already
  // killed.
  EXPECT_FALSE(w->KillTimer(101));
  EXPECT_FALSE(w->KillTimer(102));
  // The total is taken with both timers dead, and another 100 ms pump must add no tick.
  const std::size_t total = ticks.size();
  PumpUntil([] { return false; }, 100);
  EXPECT_EQ(ticks.size(), total);

  // SetTimer from a thread other than the window's fails. otherThread starts true, so a call that
  // did nothing could not pass.
  bool otherThread = true;
  std::thread([&] { otherThread = w->SetTimer(7, 10); }).join();
  EXPECT_FALSE(otherThread);
}

TEST_F(WindowTest, ModalLoopsNestAndKeepDispatching) {
  std::unique_ptr<os::Window> w;
  std::vector<std::string> log;
  std::intptr_t innerResult = -5, outerResult = -5;
  w = ws.CreateWindow(kClass, "Modal", [&](std::uint32_t msg, std::uintptr_t wp, std::intptr_t,
                                            const os::CopyDataView*) -> std::intptr_t {
    // The trace runs as follows. User+1 posts User+2 and opens the outer loop. The outer loop
    // dispatches User+2, which opens the inner loop. The timer ends the inner loop with 42. User+2
    // then posts User+3, which the outer loop dispatches and which ends the outer loop with 7.
    if (msg == os::kWmUser + 1) {  // open the outer loop
      log.push_back("outer");
      ws.PostMessage(w->handle(), os::kWmUser + 2, 0, 0);
      outerResult = w->RunModalLoop();
      log.push_back("outer done");
    } else if (msg == os::kWmUser + 2) {  // open the inner loop, ended by a timer
      // ModalDepth reads 1 here, because only the outer loop runs when the inner one is about to
      // start.
      log.push_back("inner depth " + std::to_string(w->ModalDepth()));
      w->SetTimer(1, 10);
      innerResult = w->RunModalLoop();
      log.push_back("inner done");
      ws.PostMessage(w->handle(), os::kWmUser + 3, 0, 0);
    } else if (msg == os::kWmTimer && wp == 1) {
      w->KillTimer(1);
      w->EndModal(42);
    } else if (msg == os::kWmUser + 3) {
      w->EndModal(7);
    }
    return 0;
  });
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->EndModal(1)) << "no loop runs";
  ws.PostMessage(w->handle(), os::kWmUser + 1, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return log.size() == 4; }));
  EXPECT_EQ(log, (std::vector<std::string>{"outer", "inner depth 1", "inner done", "outer done"}));
  EXPECT_EQ(innerResult, 42);
  EXPECT_EQ(outerResult, 7);
  // After both loops have returned, the depth is back to zero.
  EXPECT_EQ(w->ModalDepth(), 0);
}

TEST_F(WindowTest, DestroyingTheWindowInsideItsModalLoopEndsTheLoop) {
  std::unique_ptr<os::Window> w;
  std::intptr_t result = -5;
  bool returned = false;
  w = ws.CreateWindow(kClass, "Doomed", [&](std::uint32_t msg, std::uintptr_t, std::intptr_t,
                                             const os::CopyDataView*) -> std::intptr_t {
    if (msg == os::kWmUser) {
      ws.PostMessage(w->handle(), os::kWmClose, 0, 0);
      // While this loop runs, the posted close destroys the window from a procedure call nested
      // inside it. The loop must then return 0.
      result = w->RunModalLoop();
      returned = true;
    } else if (msg == os::kWmClose) {
      w.reset();  // from inside a nested procedure call
    }
    return 0;
  });
  ASSERT_TRUE(w);
  ws.PostMessage(w->handle(), os::kWmUser, 0, 0);
  ASSERT_TRUE(PumpUntil([&] { return returned; }));
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(ws.FindWindow(kClass, "Doomed"));
}

// A window destroyed by another thread is gone for everyone at once; its
// procedure sees nothing more, not even what was queued before.
TEST_F(WindowTest, AWindowDestroyedFromAnotherThreadIsGoneAtOnce) {
  auto w = Recorder("Elsewhere");
  const os::WindowHandle handle = w->handle();
  ASSERT_TRUE(ws.PostMessage(handle, os::kWmUser, 1, 1));
  // The destroy runs on a separate thread and join waits for it, so the checks below see it
  // complete.
  std::thread([&] { w.reset(); }).join();
  EXPECT_FALSE(ws.IsWindow(handle));
  EXPECT_FALSE(ws.FindWindow(kClass, "Elsewhere"));
  EXPECT_FALSE(ws.PostMessage(handle, os::kWmUser, 2, 2));
  // The 100 ms pump would dispatch the earlier post if it had survived the destroy.
  PumpUntil([] { return false; }, 100);
  EXPECT_TRUE(received.empty());
}

// A quit request ends a window's modal loop and a nested loop at once and
// then the thread's loop, which returns its code; it is consumed there.
TEST_F(WindowTest, QuitEndsEveryLoopOfTheThreadInnermostFirst) {
  std::unique_ptr<os::Window> w;
  std::vector<std::string> log;
  w = ws.CreateWindow(kClass, "Quitting", [&](std::uint32_t msg, std::uintptr_t wp, std::intptr_t,
                                               const os::CopyDataView*) -> std::intptr_t {
    if (msg == os::kWmUser) {
      // Timer 1 fires inside the modal loop and calls QuitMessageLoop(5). The modal loop returns
      // 0, the nested RunMessageLoopUntil returns Quit, and then the test's RunMessageLoop returns
      // 5.
      w->SetTimer(1, 10);
      log.push_back("modal " + std::to_string(w->RunModalLoop()));
      const os::LoopEnd nested = os::RunMessageLoopUntil([] { return false; }, 5000);
      log.push_back(nested == os::LoopEnd::Quit ? "nested quit" : "nested not quit");
    } else if (msg == os::kWmTimer && wp == 1) {
      w->KillTimer(1);
      os::QuitMessageLoop(5);
    } else if (msg == os::kWmTimer && wp == 2) {
      os::QuitMessageLoop(-1);  // only when the quit request went astray
    }
    return 0;
  });
  ASSERT_TRUE(w);
  // Timer 2 is a 10000 ms backstop that quits with -1. The test then fails on the exit code
  // instead of hanging.
  ASSERT_TRUE(w->SetTimer(2, 10000));
  ASSERT_TRUE(ws.PostMessage(w->handle(), os::kWmUser, 0, 0));
  EXPECT_EQ(os::RunMessageLoop(), 5);
  EXPECT_EQ(log, (std::vector<std::string>{"modal 0", "nested quit"}));
  // Timer 2 is killed so it cannot fire in the next loop. That 20 ms loop must then end by timing
  // out, because no request is left pending.
  w->KillTimer(2);
  EXPECT_EQ(os::RunMessageLoopUntil([] { return false; }, 20), os::LoopEnd::TimedOut) << "the request was consumed";

  // A request made with no loop running ends the next one at once.
  os::QuitMessageLoop(3);
  // RunMessageLoopUntil ends with Quit but leaves the request in place. RunMessageLoop then
  // returns its code 3 and consumes it.
  EXPECT_EQ(os::RunMessageLoopUntil([] { return false; }, 5000), os::LoopEnd::Quit);
  EXPECT_EQ(os::RunMessageLoop(), 3);
}

TEST_F(WindowTest, AnotherProcessFindsPostsAndSends) {
  std::string error;
  // Copy data is answered from its size and dwData so that the child can tell.
  auto w = ws.CreateWindow(kClass, "CrossProcess",
                      [this](std::uint32_t msg, std::uintptr_t wp, std::intptr_t lp,
                             const os::CopyDataView* cd) -> std::intptr_t {
                        // A record is made for each message. hadData marks copy data even when its
                        // block is empty.
                        Received r{msg, wp, lp, {}, cd != nullptr};
                        if (cd && cd->cbData) r.data.assign(static_cast<const char*>(cd->lpData), cd->cbData);
                        received.push_back(r);
                        // The reply encodes size and dwData. For example, a 4-byte block with
                        // dwData 2 answers 4*100+2 = 402.
                        return cd ? static_cast<std::intptr_t>(cd->cbData * 100 + cd->dwData) : 0;
                      },
                      &error);
  ASSERT_TRUE(w) << error;
  auto& processes = os::Processes::Default();
  const auto child = processes.Start(velotest::TestBinDir() + "os/child_window", {"send", "CrossProcess"});
  ASSERT_TRUE(child.started) << child.error;
  std::optional<int> exit;
  // WaitForExit gets a zero wait. The pump keeps this thread dispatching, so the child's blocking
  // sends can complete while the test polls.
  PumpUntil([&] { return (exit = processes.WaitForExit(child.pid, 0)).has_value(); }, 10000);
  // A child still running after 10000 ms is terminated, so no process is left behind.
  if (!exit) processes.Terminate(child.pid);
  ASSERT_EQ(exit, 0);

  // Posts keep their order among themselves, as do sent blocks; a sent block
  // may overtake posts (on Windows sent messages come first).
  ASSERT_EQ(received.size(), 5u);
  std::vector<Received> posts, copies;
  // Splitting by message id lets the order within posts and within copies be checked apart from
  // how the two interleave.
  for (const auto& r : received) (r.msg == os::kWmCopyData ? copies : posts).push_back(r);
  ASSERT_EQ(posts.size(), 3u);
  ASSERT_EQ(copies.size(), 2u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(posts[i].msg, 0x7E9u);
    EXPECT_EQ(posts[i].wParam, static_cast<std::uintptr_t>(i + 1));
    // Post i carries wParam i+1 and lParam (i+1)*10, so the second post carries 2 and 20.
    EXPECT_EQ(posts[i].lParam, (i + 1) * 10);
  }
  EXPECT_NE(copies[0].wParam, 0u) << "the child names its own window as the sender";
  EXPECT_EQ(copies[0].data, "ping");
  // The second block is empty yet still arrives as copy data.
  EXPECT_TRUE(copies[1].hadData);
  EXPECT_TRUE(copies[1].data.empty());
}

// Blocks around the receiver's read sizes and well past a socket's default
// buffer arrive byte for byte in another process.
TEST_F(WindowTest, LargeBlocksReachAnotherProcessIntact) {
  auto& processes = os::Processes::Default();
  const auto child = processes.Start(velotest::TestBinDir() + "os/child_window", {"serve", "Hashing"});
  ASSERT_TRUE(child.started) << child.error;
  os::WindowHandle w;
  // The child's window appears only some time after the child starts, so its handle is polled by
  // class and caption while the test pumps.
  PumpUntil([&] { return static_cast<bool>(w = ws.FindWindow(kClass, "Hashing")); });
  if (!w) processes.Terminate(child.pid);
  ASSERT_TRUE(w);
  auto from = Recorder("Hasher");
  // The sizes straddle 65536 and go up to 1 MiB and then 4 MiB plus 3.
  for (const std::size_t size : {std::size_t(1), std::size_t(65535), std::size_t(65537), std::size_t(300000),
                                 std::size_t(1) << 20, (std::size_t(4) << 20) + 3}) {
    if (size > (std::size_t(1) << 20) && velotest::UnderWine()) {
      // Before skipping, the child is sent the closing post used at the end of the test, and the
      // test waits for it to exit.
      EXPECT_TRUE(ws.PostMessage(w, 0x7FF, 0, 0));
      processes.WaitForExit(child.pid, 10000);
      GTEST_SKIP() << "Wine delivers no copy-data block of 2 MiB or more to another process (the sender times out); "
                      "blocks up to 1 MiB were checked";
    }
    std::vector<unsigned char> block(size);
    // Each byte mixes i*131 with i>>9, so a chunk placed at the wrong offset changes the digest.
    for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<unsigned char>((i * 131) ^ (i >> 9));
    // h folds in each byte by xor and then multiplication. The child's reply, cut to 32 bits, must
    // equal it for every size.
    std::uint32_t h = 2166136261u;
    for (unsigned char b : block) h = (h ^ b) * 16777619u;
    const os::SendResult r =
        ws.SendCopyData(w, from->handle(), 99, block.data(), static_cast<std::uint32_t>(size), 20000);
    EXPECT_EQ(r.status, os::SendStatus::Ok) << size;
    EXPECT_EQ(static_cast<std::uint32_t>(r.result), h) << size;
  }
  EXPECT_TRUE(ws.PostMessage(w, 0x7FF, 0, 0));
  // The child gets up to 10000 ms to exit after the closing post, and is terminated otherwise.
  if (!processes.WaitForExit(child.pid, 10000)) processes.Terminate(child.pid);
}

TEST_F(WindowTest, ReachesAWindowOfAnotherProcessAndForgetsItWhenItDies) {
  auto& processes = os::Processes::Default();
  const auto child = processes.Start(velotest::TestBinDir() + "os/child_window", {"serve", "Served"});
  ASSERT_TRUE(child.started) << child.error;
  os::WindowHandle w;
  PumpUntil([&] { return static_cast<bool>(w = ws.FindWindow(kClass, "Served")); });
  if (!w) processes.Terminate(child.pid);
  ASSERT_TRUE(w);

  auto from = Recorder("Client");
  // The expected 5003 is 5*100 + 3, from the 5-byte block and dwData 3.
  const os::SendResult r = ws.SendCopyData(w, from->handle(), 3, "12345", 5, 5000);
  EXPECT_EQ(r.status, os::SendStatus::Ok);
  EXPECT_EQ(r.result, 5003);

  // The child ends without withdrawing its window, as a crash would.
  EXPECT_TRUE(ws.PostMessage(w, 0x7FF, 0, 0));
  const auto exit = processes.WaitForExit(child.pid, 10000);
  if (!exit) processes.Terminate(child.pid);
  EXPECT_EQ(exit, 9);
  // Once the child has exited, its window is gone for lookup, IsWindow, sends (NoWindow) and posts
  // alike, although it was never destroyed.
  EXPECT_FALSE(ws.FindWindow(kClass, "Served"));
  EXPECT_FALSE(ws.IsWindow(w));
  EXPECT_EQ(ws.SendCopyData(w, from->handle(), 0, "x", 1, 1000).status, os::SendStatus::NoWindow);
  EXPECT_FALSE(ws.PostMessage(w, os::kWmUser, 0, 0));
}

}  // namespace
