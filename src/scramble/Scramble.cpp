/*
 * Holds a process-wide UTF-16 key behind a mutex and scrambles text with it: texts pass through
 * UTF-16, each unit is XORed with the key unit at its position modulo the key length and written
 * as two units. LoadScrambleKey only reads the configured key; it takes effect once passed to
 * SetScrambleKey.
 */
#include "Scramble.h"

#include <cstdint>
#include <mutex>

#include "Registry.h"
#include "Text.h"

const char* const kDefaultScrambleKey =
    "Qv7#Lp2!xR9@mT4$kW8%zN1^cB6&hJ3*dF5(gS0)aE7+uY2=oP4?iK9~tM1<rX8>vC6;bZ";

namespace {

// The key buffer of the platform holds 99 units with its terminator.
constexpr std::size_t kMaxKeyUnits = 98;

std::mutex& KeyLock() {
  static std::mutex lock;
  return lock;
}

std::u16string& KeyUnits() {
  // Initialised on first use, so the default is in place before any SetScrambleKey.
  static std::u16string key = os::Utf8ToUtf16Lossy(kDefaultScrambleKey);
  return key;
}

std::u16string CurrentKey() {
  std::lock_guard<std::mutex> guard(KeyLock());
  // Returns a copy, so scrambling runs without the lock and a concurrent SetScrambleKey cannot
  // change the key mid-text.
  return KeyUnits();
}

}  // namespace

std::string LoadScrambleKey() {
  auto key = os::Registry::Default().OpenKey(os::Hive::LocalMachine, "SOFTWARE\\Tessel\\Orra-OutlookAddins");
  if (key) {
    std::string value;
    if (key->QueryString("ScrambleKey", value) == os::RegResult::Ok && !value.empty()) return value;
  }
  return kDefaultScrambleKey;
}

bool SetScrambleKey(const std::string& key) {
  std::u16string units = os::Utf8ToUtf16Lossy(key);
  if (units.empty()) return false;  // the caller logs: this library has no log of its own
  if (units.size() > kMaxKeyUnits) units.resize(kMaxKeyUnits);
  std::lock_guard<std::mutex> guard(KeyLock());
  KeyUnits() = units;
  return true;
}

std::string GetScrambleKey() { return os::Utf16ToUtf8Lossy(CurrentKey()); }

std::u16string ScrambleUnits(const std::u16string& plain, const std::u16string& key) {
  if (key.empty()) return plain;
  std::u16string out;
  out.reserve(plain.size() * 2);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    unsigned c = static_cast<unsigned>(plain[i] ^ key[i % key.size()]) & 0xFFFFu;
    out.push_back(static_cast<char16_t>(c / 26 + 65));
    // E.g. c = 100 gives 3 + 65 = 'D' and 22 + 65 = 'W'; c of 676 or more puts the first unit past
    // 'Z'.
    out.push_back(static_cast<char16_t>(c % 26 + 65));
  }
  return out;
}

std::u16string UnscrambleUnits(const std::u16string& scrambled, const std::u16string& key) {
  if (key.empty()) return scrambled;
  std::u16string out;
  const std::size_t n = scrambled.size() / 2;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Whole code units: a letter past 'Z' carries the high part of a
    // non-ASCII unit, so it must not be masked to one byte.
    const std::int32_t hi = scrambled[2 * i];
    const std::int32_t lo = scrambled[2 * i + 1];
    // 1755 is 65*26 + 65, removing both offsets: 'D','W' gives 68*26 + 87 - 1755 = 100.
    const std::uint16_t c = static_cast<std::uint16_t>(hi * 26 + lo - 1755);
    const char16_t t = static_cast<char16_t>(c ^ key[i % key.size()]);
    // A zero unit ends the text; an odd last unit is never read.
    if (t == 0) break;
    out.push_back(t);
  }
  return out;
}

std::string ScrambleText(const std::string& plain) {
  return os::Utf16ToUtf8Lossy(ScrambleUnits(os::Utf8ToUtf16Lossy(plain), CurrentKey()));
}

std::string UnscrambleText(const std::string& scrambled) {
  return os::Utf16ToUtf8Lossy(UnscrambleUnits(os::Utf8ToUtf16Lossy(scrambled), CurrentKey()));
}
