// update_server: the update-server stand-in as a program.
//   update_server --release DIR [--port N] [--tls] [--certs DIR] [--record FILE] [--ready-file FILE]
//                 [--no-signature] [--wrong-signature] [--alter-file PATH]
//                 [--extra-entry NAME [--extra-entry-data TEXT | --extra-entry-zeros BYTES]]
//                 [--oversize BYTES] [--chunked] [--control]
// Serves until SIGINT or SIGTERM. --ready-file receives the base URL once the
// server listens (written whole through a temporary name). The next three
// serve a signed release badly: no signature, one that signs nothing, or the
// release file PATH with other bytes in the package than its hash says. The
// last ones serve a hostile package: an archive entry NAME beside the asked
// files (holding TEXT, or BYTES zero bytes), a package BYTES longer than its
// X-Kelp-File-Size, a package sent without a Content-Length. --control opens
// the /control/ routes (see SimUpdateServer.h) for a test in another process.

#include "SimUpdateServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: update_server --release DIR [--port N] [--tls] [--certs DIR] [--record FILE] "
               "[--ready-file FILE] [--no-signature] [--wrong-signature] [--alter-file PATH] "
               "[--extra-entry NAME [--extra-entry-data TEXT | --extra-entry-zeros BYTES]] [--oversize BYTES] "
               "[--chunked] [--control]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velosim::SimUpdateServerOptions options;
  velosim::SimUpdateFault fault;
  std::string readyFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tls") {
      options.tls = true;
      continue;
    }
    if (a == "--chunked") {
      fault.chunked = true;
      continue;
    }
    if (a == "--control") {
      options.control = true;
      continue;
    }
    if (a == "--no-signature" || a == "--wrong-signature") {
      (a == "--no-signature" ? fault.noSignature : fault.wrongSignature) = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "--release") options.releaseFolder = v;
    else if (a == "--port") options.port = static_cast<std::uint16_t>(std::atoi(v.c_str()));
    else if (a == "--certs") options.certsFolder = v;
    else if (a == "--record") options.recordFile = v;
    else if (a == "--ready-file") readyFile = v;
    else if (a == "--alter-file") fault.alteredFile = v;
    else if (a == "--extra-entry") fault.hostileEntry = v;
    else if (a == "--extra-entry-data") fault.hostileEntryData = v;
    else if (a == "--extra-entry-zeros") fault.hostileEntryZeros = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--oversize") fault.extraBytes = std::strtoull(v.c_str(), nullptr, 10);
    else return Usage();
  }
  if (options.releaseFolder.empty()) return Usage();
  velosim::SimUpdateServer server(options);
  server.SetFault(fault);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "update_server: %s\n", error.c_str());
    return 1;
  }
  std::printf("update_server listening on %s\n", server.BaseUrl().c_str());
  std::fflush(stdout);
  if (!readyFile.empty()) {
    const std::string tmp = readyFile + ".tmp";
    std::ofstream(tmp) << server.BaseUrl() << "\n";
    std::filesystem::rename(tmp, readyFile);
  }
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.Stop();
  return 0;
}
