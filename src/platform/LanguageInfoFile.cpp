#include "LanguageInfoFile.h"

// The accessors of the language texts live here once they exist; the binding
// itself is the base class's SetFile.
