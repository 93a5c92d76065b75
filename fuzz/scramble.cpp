// The scramble transform: unscrambling what was scrambled gives the text back
// (up to a first NUL, where the stored text ends), for any key; unscrambling
// anything is harmless.
//
// Input: key 0xFF text.

#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "Scramble.h"
#include "Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velofuzz::Fields fields(data, size);
  const std::string keyText = fields.Next(), text = fields.Rest();
  UnscrambleText(text);

  std::u16string key = os::Utf8ToUtf16Lossy(keyText);
  if (key.empty() || key.find(u'\0') != std::u16string::npos) key = u"K";
  std::u16string plain(text.size() / 2, u'\0');
  std::memcpy(plain.data(), text.data(), plain.size() * 2);
  plain = plain.substr(0, plain.find(u'\0'));
  const std::u16string back = UnscrambleUnits(ScrambleUnits(plain, key), key);
  if (back != plain) velofuzz::Broken("units do not survive a round trip");

  if (auto utf16 = os::Utf8ToUtf16(text); utf16 && utf16->find(u'\0') == std::u16string::npos) {
    if (UnscrambleText(ScrambleText(text)) != text) velofuzz::Broken("\"" + text + "\" does not survive");
  }
  return 0;
}
