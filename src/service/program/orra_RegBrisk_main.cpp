// orra_RegBrisk.exe: re-registers the add-in for the console user (see RegBrisk.h).

#include <string>
#include <vector>

#include "ProgramInfo.h"
#include "RegBrisk.h"

int main(int argc, char** argv) {
  // In UTF-8 on every system (the install folder may hold any character).
  std::vector<std::string> args = os::ProgramArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  return RegBriskMain(args);
}
