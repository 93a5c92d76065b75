/*
 * Turns the command-line tail into a SettingCommandLine. JoinCommandLine builds the tail from
 * separate arguments. ParseSettingCommandLine splits it at the first question mark into a mode and
 * an operation number, which DecimalPrefix reads. The mode, compared without regard to case,
 * either picks a forced language or clears automatic binding. Any other mode, or an empty tail,
 * leaves accepted false with the other fields at their defaults.
 */
#include "SettingCommandLine.h"

#include <cstdlib>

#include "PluginLog.h"
#include "Text.h"

std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string tail;
  for (const std::string& arg : args) {
    // Blanks go only between arguments, so {"a", "b"} gives "a b" with no blank at either end.
    if (!tail.empty()) tail += ' ';
    tail += arg;
  }
  return tail;
}

namespace {
// The C runtime's decimal conversion: blanks, a sign, leading digits; no
// digits gives 0; out of range saturates.
std::int32_t DecimalPrefix(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\f' || text[i] == '\v'))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping once the value passes 2147483648 keeps the 64-bit sum from overflowing on long runs
    // of digits. Exactly 2147483648 still negates to INT32_MIN; anything larger saturates below.
    if (value > 2147483648LL) break;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}
}  // namespace

SettingCommandLine ParseSettingCommandLine(const std::string& tail) {
  SettingCommandLine result;
  if (tail.empty()) {
    LOG_ERROR("you only can run this program from Outlook plugins");
    return result;
  }
  LOG_INFO("cmdline[%s", tail.c_str());
  std::string mode = tail;
  const std::size_t mark = tail.find('?');
  if (mark != std::string::npos) {
    // Only the first question mark splits. For "x?12?3", opType reads "12?3", which gives 12, and
    // the mode is "x". "x?" gives 0, because no digits gives 0.
    result.opType = DecimalPrefix(tail.substr(mark + 1));
    LOG_INFO("cmdline, optype[%d]", result.opType);
    mode = tail.substr(0, mark);
  }
  if (os::EqualsNoCase(mode, "__tsparam-outlook-en")) {
    result.forcedLanguage = 2;
  } else if (os::EqualsNoCase(mode, "__tsparam-outlook-cn")) {
    result.forcedLanguage = 1;
  } else if (os::EqualsNoCase(mode, "__tsparam-outlook-noauto")) {
    result.autoBind = false;
  } else if (!os::EqualsNoCase(mode, "__tsparam-outlook")) {
    LOG_ERROR("ERR: you only can run this program from Outlook plugins");
    return result;
  }
  result.accepted = true;
  return result;
}
