#pragma once
// The reversible transform that stores secrets (password, session id, user id)
// in Setting.ini. Works on UTF-16 code units: each unit is XORed with the key
// and written as two letters from 'A' ((c / 26) + 65, then (c % 26) + 65).
//
// The key is process-wide. Every deliverable takes it from LoadScrambleKey():
// HKEY_LOCAL_MACHINE "SOFTWARE\Tessel\Orra-OutlookAddins" value "ScrambleKey"
// when present and non-empty, else the built-in default.

#include <string>

// The built-in key: 70 printable ASCII characters.
extern const char* const kDefaultScrambleKey;

// Reads the configured key (see above); never empty.
std::string LoadScrambleKey();
// Sets the process-wide key (UTF-8). An empty key is refused (false); a key
// longer than 98 UTF-16 units is cut to 98.
bool SetScrambleKey(const std::string& key);
// The process-wide key; the built-in default until SetScrambleKey.
std::string GetScrambleKey();

// With the process-wide key.
std::string ScrambleText(const std::string& plain);
std::string UnscrambleText(const std::string& scrambled);
// With an explicit key (UTF-16 units); an empty key returns the input unchanged.
std::u16string ScrambleUnits(const std::u16string& plain, const std::u16string& key);
std::u16string UnscrambleUnits(const std::u16string& scrambled, const std::u16string& key);
