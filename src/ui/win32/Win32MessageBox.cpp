// Message boxes on Windows: the os layer's MessageBoxW, which also records
// the boxes answered through $VELO_MESSAGEBOX_RECORD.

#include "MessageBox.h"
#include "UiMessageBox.h"

namespace ui::detail {

int ShowToolkitMessageBox(const MessageBoxRequest& request) {
  const int answer = os::ShowMessageBox(request.text, request.caption, request.style);
  // Not shown (no desktop): the box's default answer, as a recorded box gets.
  return answer == os::kIdNone ? os::DefaultMessageBoxAnswer(request.style) : answer;
}

}  // namespace ui::detail
