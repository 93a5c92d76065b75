/*
 * Answers message boxes without a screen. When the record variable names a file, each box's
 * caption, text and style go there as one compact JSON line, and the default answer is returned.
 * ReportUnshownMessageBox only prints the box to standard error.
 */
#include "MessageBoxRecord.h"

#include <cstdio>
#include <cstdlib>

#include <json/json.h>

#include "FileSystem.h"
#include "MessageBox.h"

namespace os {

// Only the low four bits of the style choose the buttons. A yes/no box is answered yes, and every
// other kind is answered OK.
int DefaultMessageBoxAnswer(unsigned style) { return (style & 0x0F) == kMbYesNo ? kIdYes : kIdOk; }

namespace detail {

bool RecordMessageBox(const std::string& text, const std::string& caption, unsigned style, int& answer) {
  const char* path = std::getenv("VELO_MESSAGEBOX_RECORD");
  if (!path || !*path) return false;
  Json::Value line;
  line["caption"] = caption;
  line["text"] = text;
  line["style"] = style;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // A failed append is only reported. The box still counts as answered, so the caller gets the
  // default answer either way.
  if (!AppendToFile(path, Json::writeString(builder, line) + "\n"))
    std::fprintf(stderr, "message box: cannot append to the record file %s\n", path);
  answer = DefaultMessageBoxAnswer(style);
  return true;
}

void ReportUnshownMessageBox(const std::string& text, const std::string& caption, const char* why) {
  std::fprintf(stderr, "message box not shown (%s): [%s] %s\n", why, caption.c_str(), text.c_str());
}

}  // namespace detail
}  // namespace os
