/*
 * Reads the class root's CurVer value for one of five known ProgIDs and maps the text after its
 * last full stop to a version code; any other case gives 0.
 */
#include "OfficeVersion.h"

int OfficeVersionCodeOf(const std::string& curVer) {
  // For example, "Outlook.Application.16" gives "16", which maps to 9. Text without a full stop
  // gives 0, and "016" gives 0 because suffixes must match exactly.
  const auto dot = curVer.find_last_of('.');
  if (dot == std::string::npos) return 0;
  const std::string suffix = curVer.substr(dot + 1);
  static const struct {
    const char* suffix;
    int code;
  } kCodes[] = {{"7", 1}, {"8", 2}, {"9", 3}, {"10", 4}, {"11", 5}, {"12", 6}, {"14", 7}, {"15", 8}, {"16", 9}};
  for (const auto& c : kCodes)
    if (suffix == c.suffix) return c.code;
  return 0;
}

int GetOfficeVersionCode(const std::string& progId, os::Registry& registry) {
  static const char* const kKnown[] = {"Outlook.Application", "Word.Application", "Excel.Application",
                                       "Access.Application", "Powerpoint.Application"};
  bool known = false;
  // Matching is exact and case-sensitive.
  for (const char* k : kKnown) known = known || progId == k;
  if (!known) return 0;
  std::string curVer;
  auto key = registry.OpenKey(os::Hive::ClassesRoot, progId + "\\CurVer");
  if (!key || key->QueryString("", curVer) != os::RegResult::Ok) return 0;
  return OfficeVersionCodeOf(curVer);
}
