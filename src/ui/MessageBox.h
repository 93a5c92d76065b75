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

namespace ui {

// Styles (buttons | icon).
inline constexpr unsigned kMbOk = 0x00;
inline constexpr unsigned kMbOkCancel = 0x01;
inline constexpr unsigned kMbYesNo = 0x04;
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbIconQuestion = 0x20;
inline constexpr unsigned kMbIconWarning = 0x30;
inline constexpr unsigned kMbIconInformation = 0x40;
inline constexpr unsigned kMbTopMost = 0x40000;

// Button results.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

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

}  // namespace ui
