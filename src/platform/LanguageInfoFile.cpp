#include "LanguageInfoFile.h"

const char* CLanguageInfoFile::FileNameFor(std::uint16_t languageId) {
  return languageId == kLanguageChinese ? kChineseFileName : kEnglishFileName;
}

std::string CLanguageInfoFile::ReadText(const char* section, const std::string& key,
                                        const std::string& chineseDefault, const std::string& englishDefault) {
  // The base class logs the lookup and cuts the value (or the default) to the
  // 64-unit buffer's 63 characters.
  return ReadString(section, key, m_bUseChineseDefaults ? chineseDefault : englishDefault, kIniReadLimit);
}
