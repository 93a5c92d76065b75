// Starts a host program that would run for ten minutes, writes its host
// process id to the file named by the argument and waits to be killed: the
// test that kills it checks that the host program ends with it.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "HostProgram.h"
#include "MachineRoot.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: child_host PID-FILE\n");
    return 2;
  }
  velotest::HostProgram program;
  std::string error;
  if (!program.Start("/bin/sleep", {"600"}, &error)) {
    std::fprintf(stderr, "child_host: %s\n", error.c_str());
    return 1;
  }
  const std::string file = argv[1];
  velotest::Spit(file + ".tmp", std::to_string(program.Pid()));
  std::filesystem::rename(file + ".tmp", file);
  std::this_thread::sleep_for(std::chrono::minutes(10));
  return 0;
}
