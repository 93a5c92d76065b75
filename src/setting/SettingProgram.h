#pragma once
// VeloSetting's entry: the log, the command line, the platform, the single
// instance by "Global\SETTING_DIALOG", the window class and the dialog's
// loop. Returns the exit code.

#include <string>
#include <vector>

int RunSettingProgram(int argc, char** argv);
