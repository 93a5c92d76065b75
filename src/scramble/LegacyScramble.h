#pragma once
// The older text scrambler of the updater's own Setting.ini keys
// ("AccountPsw" and the passwords of the legacy account sections). Each byte
// of the text is XORed with the high byte of a running 16-bit key; the key
// then becomes (output byte + key) × multiplier + addend (mod 65536). Each
// output byte is written as two capital letters: 'A' + byte / 26, then
// 'A' + byte % 26.

#include <cstdint>
#include <string>

struct LegacyScrambleKey {
  std::uint16_t startKey = 0x5A17;
  std::uint16_t multiplier = 0x6B43;
  std::uint16_t addend = 0x1D2F;
};

std::string LegacyScramble(const std::string& plain, const LegacyScrambleKey& key);
// Pairs of letters back to bytes, then the same key chain driven by those
// bytes. A pair that is not two letters 'A'..'Z' forming a byte ends the
// text (damaged input never yields garbage beyond it); an odd last letter is
// ignored.
std::string LegacyUnscramble(const std::string& scrambled, const LegacyScrambleKey& key);
