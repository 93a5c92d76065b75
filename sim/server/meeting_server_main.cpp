// meeting_server: the meeting-service stand-in as a program.
//   meeting_server [--port N] [--config FILE] [--certs DIR] [--ready-file FILE] [--record FILE]
//                  [--control-file FILE]
// Serves until SIGINT or SIGTERM. --ready-file receives the base URL once the
// server listens (written to a temporary name, then renamed, so a reader never
// sees half of it). --control-file receives the port of a plain-HTTP control
// interface on 127.0.0.1 (written before the ready file): POST /control/NAME
// with a JSON body, answered with JSON, for the tests of the Windows build,
// which hold no stand-in of their own:
//   add-account {account...}     cluster-url {"url"}
//   fault {"interface","fault"}  clear-fault {"interface"}   clear-faults
//   session {"account"} -> {"session"}   issue-session {"account"} -> {"session"}
//   revoke-sessions   account-of {"account"} -> {"found", "account"}
//   requests -> [request...]     clear-requests

#include "SimMeetingServer.h"

#include <httplib.h>
#include <json/json.h>

#include "Json.h"
#include "SimHttp.h"
#include "SimJson.h"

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
               "usage: meeting_server [--port N] [--config FILE] [--certs DIR] [--ready-file FILE] [--record FILE]"
               " [--control-file FILE]\n");
  return 2;
}

void WriteWhole(const std::string& file, const std::string& text) {
  const std::string tmp = file + ".tmp";
  { std::ofstream(tmp, std::ios::trunc) << text << "\n"; }
  std::filesystem::rename(tmp, file);
}

// One control call: the answer, or a null value for an unknown call or a
// bad argument (answered 400).
Json::Value Control(velosim::SimMeetingServer& server, const std::string& name, const Json::Value& arg) {
  using velosim::InterfaceFromName;
  Json::Value ok(Json::objectValue);
  if (name == "add-account" && arg.isObject() && arg.isMember("account")) {
    server.AddAccount(velosim::AccountFromJson(arg));
    return ok;
  }
  if (name == "cluster-url") {
    server.SetClusterUrl(arg.get("url", "").asString());
    return ok;
  }
  if (name == "fault" || name == "clear-fault") {
    const auto iface = InterfaceFromName(arg.get("interface", "").asString());
    if (!iface) return Json::Value();
    if (name == "fault") server.SetFault(*iface, velosim::FaultFromJson(arg["fault"]));
    else server.ClearFault(*iface);
    return ok;
  }
  if (name == "clear-faults") {
    server.ClearFaults();
    return ok;
  }
  if (name == "session") {
    ok["session"] = server.SessionOf(arg.get("account", "").asString());
    return ok;
  }
  if (name == "issue-session") {
    ok["session"] = server.IssueSession(arg.get("account", "").asString());
    return ok;
  }
  if (name == "revoke-sessions") {
    server.RevokeSessions();
    return ok;
  }
  if (name == "account-of") {
    const auto account = server.Account(arg.get("account", "").asString());
    ok["found"] = account.has_value();
    if (account) ok["account"] = velosim::AccountToJson(*account);
    return ok;
  }
  if (name == "requests") {
    Json::Value list(Json::arrayValue);
    for (const auto& r : server.Requests()) list.append(velosim::RequestToJson(r));
    return list;
  }
  if (name == "clear-requests") {
    server.ClearRequests();
    return ok;
  }
  return Json::Value();
}

}  // namespace

int main(int argc, char** argv) {
  velosim::SimServerOptions options;
  std::string config, readyFile, controlFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--port") options.port = static_cast<std::uint16_t>(std::atoi(v.c_str()));
    else if (a == "--config") config = v;
    else if (a == "--certs") options.certsFolder = v;
    else if (a == "--ready-file") readyFile = v;
    else if (a == "--record") options.recordFile = v;
    else if (a == "--control-file") controlFile = v;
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
  httplib::Server control;
  std::thread controlThread;
  if (!controlFile.empty()) {
    control.Post(R"(/control/([a-z-]+))", [&server](const httplib::Request& req, httplib::Response& res) {
      Json::Value arg;
      std::string why;
      if (!req.body.empty() && !os::ParseJson(req.body, arg, &why)) {
        res.status = 400;
        res.set_content("bad JSON: " + why, "text/plain");
        return;
      }
      const Json::Value answer = Control(server, req.matches[1], arg);
      if (answer.isNull()) {
        res.status = 400;
        res.set_content("unknown call or argument: " + std::string(req.matches[1]), "text/plain");
        return;
      }
      Json::StreamWriterBuilder b;
      b["indentation"] = "";
      res.set_content(Json::writeString(b, answer), "application/json");
    });
    const std::uint16_t port = velosim::ListenOnLoopback(control, 0, controlThread, &error);
    if (!port) {
      std::fprintf(stderr, "meeting_server: control interface: %s\n", error.c_str());
      server.Stop();
      return 1;
    }
    WriteWhole(controlFile, std::to_string(port));
  }
  if (!readyFile.empty()) WriteWhole(readyFile, server.BaseUrl());
  while (!g_stop) usleep(50 * 1000);
  if (controlThread.joinable()) {
    control.stop();
    controlThread.join();
  }
  server.Stop();
  return 0;
}
