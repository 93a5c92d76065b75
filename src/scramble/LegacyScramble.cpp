/*
 * Scrambles bytes into letter pairs with a key chain fed by the output byte, so unscrambling
 * rebuilds the same chain from the pairs it reads.
 */
#include "LegacyScramble.h"

std::string LegacyScramble(const std::string& plain, const LegacyScrambleKey& k) {
  std::string out;
  out.reserve(plain.size() * 2);
  std::uint16_t key = k.startKey;
  for (unsigned char c : plain) {
    const auto b = static_cast<std::uint8_t>(c ^ (key >> 8));
    key = static_cast<std::uint16_t>((b + key) * k.multiplier + k.addend);
    // E.g. byte 200 gives 'A'+7 = 'H' and 'A'+18 = 'S'.
    out.push_back(static_cast<char>('A' + b / 26));
    out.push_back(static_cast<char>('A' + b % 26));
  }
  return out;
}

std::string LegacyUnscramble(const std::string& scrambled, const LegacyScrambleKey& k) {
  std::string out;
  out.reserve(scrambled.size() / 2);
  std::uint16_t key = k.startKey;
  for (std::size_t i = 0; i + 1 < scrambled.size(); i += 2) {
    const int hi = scrambled[i] - 'A', lo = scrambled[i + 1] - 'A';
    if (hi < 0 || hi >= 26 || lo < 0 || lo >= 26) break;
    const int value = hi * 26 + lo;
    // Two letters can reach 25*26+25 = 675, so pairs above 255 are not a scrambled byte.
    if (value > 0xFF) break;
    const auto b = static_cast<std::uint8_t>(value);
    out.push_back(static_cast<char>(b ^ (key >> 8)));
    key = static_cast<std::uint16_t>((b + key) * k.multiplier + k.addend);
  }
  return out;
}
