// meeting_server: the meeting-service stand-in as a program.
//   meeting_server [--port N] [--config FILE] [--certs DIR] [--ready-file FILE] [--record FILE]
// Serves until SIGINT or SIGTERM. --ready-file receives the base URL once the
// server listens (written to a temporary name, then renamed, so a reader never
// sees half of it).

#include "SimMeetingServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: meeting_server [--port N] [--config FILE] [--certs DIR] [--ready-file FILE] [--record FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velosim::SimServerOptions options;
  std::string config, readyFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--port") options.port = static_cast<std::uint16_t>(std::atoi(v.c_str()));
    else if (a == "--config") config = v;
    else if (a == "--certs") options.certsFolder = v;
    else if (a == "--ready-file") readyFile = v;
    else if (a == "--record") options.recordFile = v;
    else return Usage();
  }
  velosim::SimMeetingServer server(options);
  std::string error;
  if (!config.empty() && !server.LoadConfig(config, &error)) {
    std::fprintf(stderr, "meeting_server: %s\n", error.c_str());
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  if (!server.Start(&error)) {
    std::fprintf(stderr, "meeting_server: %s\n", error.c_str());
    return 1;
  }
  std::printf("meeting_server listening on %s (CA %s)\n", server.BaseUrl().c_str(), server.CaBundlePath().c_str());
  std::fflush(stdout);
  if (!readyFile.empty()) {
    std::string tmp = readyFile + ".tmp";
    { std::ofstream(tmp, std::ios::trunc) << server.BaseUrl() << "\n"; }
    std::filesystem::rename(tmp, readyFile);
  }
  while (!g_stop) usleep(50 * 1000);
  server.Stop();
  return 0;
}
