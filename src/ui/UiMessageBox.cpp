/*
 * Sends every message box to the process hook when one is set, or else to the toolkit box. The
 * hook lives in a global guarded by a mutex, so SetMessageBoxHook and ShowMessageBox may run on
 * different threads.
 */
#include "UiMessageBox.h"

#include <mutex>

namespace ui {

namespace {
std::mutex g_hookLock;
MessageBoxHook g_hook;
}  // namespace

void SetMessageBoxHook(MessageBoxHook hook) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  g_hook = std::move(hook);
}

int DefaultAnswer(unsigned style) { return os::DefaultMessageBoxAnswer(style); }

int ShowMessageBox(const std::string& text, const std::string& caption, unsigned style) {
  const MessageBoxRequest request{text, caption, style};
  MessageBoxHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookLock);
    // The hook is copied under the lock and called outside it, so a hook that shows a box or
    // replaces the hook does not block on g_hookLock.
    hook = g_hook;
  }
  if (hook) return hook(request);
  return detail::ShowToolkitMessageBox(request);
}

}  // namespace ui
