// orra_bkupdserv.exe: the update service (see ServiceEntry.h).

#include <string>
#include <vector>

#include "ServiceEntry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ServiceProgramMain(args);
}
