#pragma once
// Private to the message box implementations: answering a box from the
// record file instead of the screen.

#include <string>

namespace os::detail {

// When $VELO_MESSAGEBOX_RECORD names a file: appends the box there and
// stores the default answer in `answer`; false when no record file is set.
bool RecordMessageBox(const std::string& text, const std::string& caption, unsigned style, int& answer);

// The box written to standard error, for a process that cannot show it.
void ReportUnshownMessageBox(const std::string& text, const std::string& caption, const char* why);

}  // namespace os::detail
