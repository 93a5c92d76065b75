// Opens a named event and sets it, as the add-in does from a user's process:
//   child_event NAME [COUNT]   prints "set" or "missing"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "KernelObjects.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto event = os::KernelObjects::Default().OpenEvent(argv[1]);
  if (!event) {
    std::puts("missing");
    return 1;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 1;
  for (int i = 0; i < count; ++i) event->Set();
  std::puts("set");
  return 0;
}
