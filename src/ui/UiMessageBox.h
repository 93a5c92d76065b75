#pragma once
// Message boxes of the add-in and the settings program: modal, with the
// product caption, a text and an icon, shown as plain text (a language file's
// text is never read as markup).
//
// Tests answer boxes instead of clicking them: a hook set in the process
// receives every box and returns the button; a program started by a test is
// answered through $VELO_MESSAGEBOX_RECORD (see ShowMessageBox).
// Knows no toolkit.

#include <functional>
#include <string>

#include "MessageBox.h"

namespace ui {

// Styles (buttons | icon) and answers: the os message box's.
inline constexpr unsigned kMbOk = os::kMbOk;
inline constexpr unsigned kMbOkCancel = os::kMbOkCancel;
inline constexpr unsigned kMbYesNo = os::kMbYesNo;
inline constexpr unsigned kMbIconError = os::kMbIconError;
inline constexpr unsigned kMbIconQuestion = os::kMbIconQuestion;
inline constexpr unsigned kMbIconWarning = os::kMbIconWarning;
inline constexpr unsigned kMbIconInformation = os::kMbIconInformation;
inline constexpr unsigned kMbTopMost = os::kMbTopMost;

inline constexpr int kIdOk = os::kIdOk;
inline constexpr int kIdCancel = os::kIdCancel;
inline constexpr int kIdYes = os::kIdYes;
inline constexpr int kIdNo = os::kIdNo;

struct MessageBoxRequest {
  std::string text;
  std::string caption;
  unsigned style = kMbOk;
};

// Returns the button that answers the box.
using MessageBoxHook = std::function<int(const MessageBoxRequest&)>;

// Replaces the on-screen box by `hook` for this process (an empty function
// restores the screen). Set it before the first box; the hook runs on the
// thread that shows the box.
void SetMessageBoxHook(MessageBoxHook hook);

// The button a box answers with when nobody clicks: OK, or Yes.
int DefaultAnswer(unsigned style);

// Shows the box modally over the active window (the owner; none when the
// program has no active window) and returns the button pressed; the close
// box and Escape answer Cancel (No for a Yes/No box, OK for an OK box).
// With a hook set, the hook answers. Otherwise, when $VELO_MESSAGEBOX_RECORD
// names a file, the box is appended there as one JSON line
// {"caption":...,"text":...,"style":...} and answered with DefaultAnswer
// (after showing it for $VELO_MESSAGEBOX_LINGER_MS milliseconds when set).
int ShowMessageBox(const std::string& text, const std::string& caption, unsigned style);

namespace detail {
// The box without a hook: recorded or shown by the toolkit of this system.
int ShowToolkitMessageBox(const MessageBoxRequest& request);
}  // namespace detail

}  // namespace ui
