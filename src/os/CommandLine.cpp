// Splitting a command line into arguments: one set of rules on every build,
// so that what one side writes the other reads back the same.

#include "Process.h"

namespace os {

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> args;
  std::string current;
  bool inArg = false, quoted = false;
  const std::size_t n = commandLine.size();
  for (std::size_t i = 0; i < n;) {
    const char c = commandLine[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (inArg) {
        args.push_back(std::move(current));
        current.clear();
        inArg = false;
      }
      ++i;
      continue;
    }
    inArg = true;
    if (c == '\\') {
      std::size_t count = 0;
      while (i < n && commandLine[i] == '\\') {
        ++count;
        ++i;
      }
      if (i < n && commandLine[i] == '"') {
        // 2n backslashes + quote: n backslashes, the quote toggles;
        // 2n+1 backslashes + quote: n backslashes and a literal quote.
        current.append(count / 2, '\\');
        if (count % 2) {
          current.push_back('"');
          ++i;
        }
      } else {
        current.append(count, '\\');
      }
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (inArg) args.push_back(std::move(current));
  return args;
}

}  // namespace os
