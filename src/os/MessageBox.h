#pragma once
// The system's message box: a modal box with a caption, a text, buttons and
// an icon, shown on the calling thread until the user answers it.
//
// Tests and unattended runs answer boxes instead of a person: when
// $VELO_MESSAGEBOX_RECORD names a file, each box is appended there as one
// JSON line {"caption":...,"text":...,"style":...} and answered with
// DefaultMessageBoxAnswer, without being shown.

#include <string>

namespace os {

// Styles: one button set | one icon | kMbTopMost. The values are the
// system's own, so that a style travels unchanged between programs.
inline constexpr unsigned kMbOk = 0x00;
inline constexpr unsigned kMbOkCancel = 0x01;
inline constexpr unsigned kMbYesNo = 0x04;
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbIconQuestion = 0x20;
inline constexpr unsigned kMbIconWarning = 0x30;
inline constexpr unsigned kMbIconInformation = 0x40;
inline constexpr unsigned kMbTopMost = 0x40000;

// Answers.
inline constexpr int kIdNone = 0;  // not shown: no desktop or no user interface on this thread
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

// The answer of a box that nobody clicks: OK, or Yes.
int DefaultMessageBoxAnswer(unsigned style);

// Shows the box modally and returns the button pressed; the close box and
// Escape answer Cancel (No for a Yes/No box, OK for an OK box). The text is
// shown as plain text. Returns kIdNone, after writing the box to standard
// error, when it cannot be shown: the process has no desktop, or (POSIX) the
// calling thread is not the user-interface thread of a widget application.
// A style with bits outside the button sets, icons and kMbTopMost is shown
// with those bits ignored.
int ShowMessageBox(const std::string& text, const std::string& caption, unsigned style);

}  // namespace os
