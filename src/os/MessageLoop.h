#pragma once
// The message loop of a thread: it dispatches the messages, copy-data blocks
// and timer ticks of the thread's windows (Window.h). A thread that owns
// windows runs one of these loops, or a modal loop of a window, or a dialog
// of the user interface, for its messages to arrive.
//
// A quit request ends every loop of the thread, innermost first, as the
// system's own modal loops do; the outermost RunMessageLoop returns its code.

#include <cstdint>
#include <functional>

namespace os {

// Runs the calling thread's loop until QuitMessageLoop is called on this
// thread; returns the code given there. Returns at once when a quit request
// is already pending (it is then consumed).
int RunMessageLoop();

enum class LoopEnd {
  Done,      // `done` returned true
  Quit,      // a quit request arrived; it stays pending for the enclosing loop
  TimedOut,  // the bound passed
};

// A nested loop: dispatches like RunMessageLoop until `done()` returns true
// (asked before the loop starts and at least every few milliseconds while it
// runs, so that a change made by a procedure or by another thread is seen),
// a quit request arrives, or `timeoutMs` passes. For waiting on the
// messages of the thread's own windows with a bound (tests, a program
// waiting for one answer).
LoopEnd RunMessageLoopUntil(const std::function<bool()>& done, std::uint32_t timeoutMs);

// Asks every loop of the calling thread to end; RunMessageLoop returns
// `code`. Typically called from a window procedure.
void QuitMessageLoop(int code);

}  // namespace os
