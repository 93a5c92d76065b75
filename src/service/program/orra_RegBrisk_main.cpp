// orra_RegBrisk.exe: re-registers the add-in for the console user (see RegBrisk.h).

#include <string>
#include <vector>

#include "RegBrisk.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return RegBriskMain(args);
}
