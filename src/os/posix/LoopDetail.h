#pragma once
// Private to the POSIX windows: the thread's loops as the os layer knows them.

class QEventLoop;

namespace os::detail {

// The application object that Qt's loops need. Made on first use (on the
// thread that first needs it, normally main's) when the program has not made
// one itself; false when none can be made on this thread.
bool EnsureApplication();

// Runs `loop` as one of the calling thread's loops: a quit request ends it.
// False, without running it, when a quit request is pending.
bool ExecLoop(QEventLoop& loop);

// True while a quit request of the calling thread is pending.
bool QuitPending();

}  // namespace os::detail
