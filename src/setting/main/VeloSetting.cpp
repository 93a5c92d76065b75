// VeloSetting.exe: the account settings program that the add-in starts.

#include "SettingProgram.h"

int main(int argc, char** argv) { return RunSettingProgram(argc, argv); }
