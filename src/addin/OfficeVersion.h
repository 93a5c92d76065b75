#pragma once
// The mail client's version as the add-in learns it: the class root's
// "<ProgID>\CurVer" default value (for example "Outlook.Application.16"),
// the number after its last full stop mapped to a version code.

#include <string>

#include "Registry.h"

// Codes: 1 = 7, 2 = 8, 3 = 9, 4 = 10, 5 = 11, 6 = 12 (the 2007 release),
// 7 = 14, 8 = 15, 9 = 16; 0 for anything else or a missing key.
inline constexpr int kOfficeVersion2007 = 6;

int OfficeVersionCodeOf(const std::string& curVer);
// `progId` is one of "Outlook.Application", "Word.Application",
// "Excel.Application", "Access.Application", "Powerpoint.Application".
int GetOfficeVersionCode(const std::string& progId = "Outlook.Application",
                         os::Registry& registry = os::Registry::Default());
