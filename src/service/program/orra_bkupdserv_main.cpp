// orra_bkupdserv.exe: the update service (see ServiceEntry.h).

#include <string>
#include <vector>

#include "ProgramInfo.h"
#include "ServiceEntry.h"

int main(int argc, char** argv) {
  // In UTF-8 on every system (the install folder may hold any character).
  std::vector<std::string> args = os::ProgramArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  return ServiceProgramMain(args);
}
