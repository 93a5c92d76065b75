#pragma once
// The language file of the add-in and the settings program ("lang2052.ini" or
// "lang1033.ini" in the install folder). For now it only binds the file; the
// text accessors follow with the settings program.

#include "INIFileHelper.h"

class CLanguageInfoFile : public CINIFileHelper {
 public:
  CLanguageInfoFile() = default;
};
