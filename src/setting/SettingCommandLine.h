#pragma once
// The settings program's command line: a mode, optionally followed by a
// question mark and the operation number the add-in started it for.

#include <cstdint>
#include <string>
#include <vector>

struct SettingCommandLine {
  bool accepted = false;
  std::int32_t opType = -1;   // m_iOpType: the number after the first '?'
  bool autoBind = true;       // cleared by "__tsparam-outlook-noauto"
  int forcedLanguage = 0;     // 0 none, 1 Simplified Chinese, 2 English
};

// The command-line tail as the system hands it to a GUI program: the
// arguments joined by blanks (the add-in passes it as one argument).
std::string JoinCommandLine(const std::vector<std::string>& args);

// Parses the tail and writes the log lines ("cmdline[...", "cmdline,
// optype[...]", and the refusals).
SettingCommandLine ParseSettingCommandLine(const std::string& tail);
