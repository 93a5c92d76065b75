// Writes distinct values into the registry so that a test can check that
// concurrent writers from several processes lose nothing.
// Usage: child_registry <id> <count>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Registry.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: child_registry <id> <count>\n");
    return 2;
  }
  const std::string id = argv[1];
  const int count = std::atoi(argv[2]);
  auto& reg = os::Registry::Default();
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    // Each writer has its own key and writes one shared key too.
    auto own = reg.CreateKey(os::Hive::CurrentUser, "Software\\Velo\\Writer" + id);
    auto shared = reg.CreateKey(os::Hive::LocalMachine, "Software\\Velo\\Shared");
    if (!own || !shared) {
      ++failures;
      continue;
    }
    const std::string name = "v" + std::to_string(i);
    if (own->SetDword(name, static_cast<std::uint32_t>(i)) != os::RegResult::Ok) ++failures;
    if (shared->SetString(id + "_" + name, id) != os::RegResult::Ok) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
