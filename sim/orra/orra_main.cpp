// orra.exe — stand-in for the Orra desktop conferencing client.
//
// Install (tests, demo; inside a machine root):
//   orra.exe --install <folder> --version <text> [--script <json text>]
//     copies this program into <folder>, writes <folder>/Config.xml
//     (<release version="..."/>), optionally <folder>/orra_script.json, and
//     sets HKEY_CURRENT_USER "Software\Orra" "installDir" = <folder> without a
//     trailing separator.
//
// Request (how the system starts it):
//   orra.exe <request JSON>
//     The JSON is the whole command line: one argument (several arguments are
//     joined with blanks). Every request is recorded as one JSON line in
//     <folder>/requests.jsonl: {"argc":n,"args":[...],"raw":"...","pid":n}.
//     The client then answers with a copy-data block (UTF-16LE text and a
//     terminating NUL) to the window whose caption is the request's "appname",
//     and records what it sent in <folder>/replies.jsonl. The block names a
//     hidden window of the client's own (class "OrraClient") as its sender:
//     on Windows the receiver reads the sender's user from that window's
//     process and refuses a block that names none.
//
// Script <folder>/orra_script.json: an object with per-type entries "1", "2",
// "3" (request types) and "default"; each may hold
//   errorCode (number, 0), account, password, sessionid (texts, ""),
//   delay_ms (wait before answering), no_reply (send nothing),
//   closeloading (send "CLOSELOADING" first), foreign_request_id (text sent as
//   "request_id" instead of the request's), no_nul (leave out the terminating
//   NUL), raw (text sent instead of the JSON reply), reply_type (the "type" of
//   the reply), pad_to_bytes (blanks appended to the JSON reply until its
//   block, terminator included, holds at least this many bytes),
//   stay_running_ms (keep the process alive afterwards).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "FileSystem.h"
#include "Json.h"
#include "Locations.h"
#include "ProgramInfo.h"
#include "Registry.h"
#include "Text.h"
#include "Time.h"
#include "Window.h"

namespace {

namespace fs = std::filesystem;

// How long the client looks for the reply window and waits for it to take a block.
constexpr std::uint32_t kFindWindowMs = 3000;
constexpr std::uint32_t kSendTimeoutMs = 10000;

std::string OneLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool ParseJson(const std::string& text, Json::Value& out, std::string* errors = nullptr) {
  return os::ParseJson(text, out, errors);
}

void AppendRecord(const std::string& path, const Json::Value& record) {
  // The records hold the requests' passwords: for their owner only. A client
  // started for another request may hold the file for a moment (an append
  // does not wait for the holder): try again for up to two seconds.
  const std::string line = OneLine(record) + "\n";
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (os::AppendToFile(path, line, os::FileMode::OwnerOnly)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "orra.exe: cannot write %s\n", path.c_str());
}

int Install(const std::vector<std::string>& args) {
  std::string folder, version, script;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--install") folder = args[++i];
    else if (args[i] == "--version") version = args[++i];
    else if (args[i] == "--script") script = args[++i];
  }
  if (folder.empty() || version.empty()) {
    std::fprintf(stderr, "usage: orra.exe --install <folder> --version <text> [--script <json>]\n");
    return 64;
  }
  std::string bare = folder;
  while (bare.size() > 1 && (bare.back() == '/' || bare.back() == '\\')) bare.pop_back();
  std::error_code ec;
  fs::create_directories(bare, ec);
  const std::string self = os::Locations::Default().ProgramFolder() + "orra.exe";
  fs::copy_file(self, bare + "/orra.exe", fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "orra.exe: cannot copy %s: %s\n", self.c_str(), ec.message().c_str());
    return 1;
  }
  // Attribute text comes from the caller: keep it well-formed XML.
  std::string escaped;
  for (char ch : version) {
    if (ch == '"') escaped += "&quot;";
    else if (ch == '&') escaped += "&amp;";
    else if (ch == '<') escaped += "&lt;";
    else escaped += ch;
  }
  if (!os::WriteFileAtomic(bare + "/Config.xml",
                           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<release version=\"" + escaped + "\"/>\n")) {
    std::fprintf(stderr, "orra.exe: cannot write Config.xml\n");
    return 1;
  }
  if (!script.empty()) {
    Json::Value parsed;
    if (!ParseJson(script, parsed) || !parsed.isObject()) {
      std::fprintf(stderr, "orra.exe: the script is not a JSON object\n");
      return 64;
    }
    os::WriteFileAtomic(bare + "/orra_script.json", script);
  }
  auto key = os::Registry::Default().CreateKey(os::Hive::CurrentUser, "Software\\Orra", os::kReg64BitView);
  if (!key || key->SetString("installDir", bare) != os::RegResult::Ok) {
    std::fprintf(stderr, "orra.exe: cannot write the registry\n");
    return 1;
  }
  return 0;
}

// The options for one request type: the type's entry over "default".
Json::Value OptionsFor(const std::string& folder, int type) {
  Json::Value options(Json::objectValue);
  auto text = os::ReadFile(folder + "orra_script.json");
  if (!text) return options;
  Json::Value script;
  std::string errors;
  if (!ParseJson(*text, script, &errors) || !script.isObject()) {
    std::fprintf(stderr, "orra.exe: orra_script.json ignored: %s\n", errors.c_str());
    return options;
  }
  for (const std::string& name : {std::string("default"), std::to_string(type)}) {
    const Json::Value& part = script[name];
    if (!part.isObject()) continue;
    for (const auto& member : part.getMemberNames()) options[member] = part[member];
  }
  return options;
}

std::string Text(const Json::Value& options, const char* name) {
  return options[name].isString() ? options[name].asString() : std::string();
}

int Number(const Json::Value& options, const char* name, int fallback) {
  return options[name].isIntegral() ? options[name].asInt() : fallback;
}

bool Flag(const Json::Value& options, const char* name) {
  return options[name].isBool() ? options[name].asBool() : Number(options, name, 0) != 0;
}

std::vector<std::uint8_t> Utf16Block(const std::string& text, bool terminator) {
  const std::u16string units = os::Utf8ToUtf16Lossy(text);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(units.size() * 2 + 2);
  for (char16_t u : units) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  if (terminator) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The client's own hidden window, named as the sender of its blocks. It
// receives nothing the client waits for: the client runs no message loop.
class SenderWindow {
 public:
  SenderWindow() {
    auto& windows = os::WindowSystem::Default();
    std::string error;
    if (windows.RegisterWindowClass("OrraClient"))
      m_window = windows.CreateWindow(
          "OrraClient", "Orra",
          [](std::uint32_t, std::uintptr_t, std::intptr_t, const os::CopyDataView*) -> std::intptr_t { return 0; },
          &error);
    if (!m_window) std::fprintf(stderr, "orra.exe: no window of its own (%s): blocks name no sender\n", error.c_str());
  }
  os::WindowHandle handle() const { return m_window ? m_window->handle() : os::WindowHandle(); }

 private:
  std::unique_ptr<os::Window> m_window;
};

// Sends one block to the reply window; true when the window took it.
bool SendText(const std::string& folder, const SenderWindow& sender, const std::string& appname,
              const std::string& text, bool terminator) {
  auto& windows = os::WindowSystem::Default();
  os::WindowHandle target;
  const std::uint64_t end = os::MonotonicMillis() + kFindWindowMs;
  while (!(target = windows.FindWindow("", appname)) && os::MonotonicMillis() < end) os::SleepMillis(20);
  Json::Value record;
  record["appname"] = appname;
  // A padded reply is recorded by its size only.
  if (text.size() <= 4096) record["sent"] = text;
  else record["sent_bytes"] = static_cast<Json::UInt64>(text.size());
  record["terminator"] = terminator;
  if (!target) {
    record["status"] = "no window";
    AppendRecord(folder + "replies.jsonl", record);
    std::fprintf(stderr, "orra.exe: no window \"%s\"\n", appname.c_str());
    return false;
  }
  const auto block = Utf16Block(text, terminator);
  const os::SendResult r =
      windows.SendCopyData(target, sender.handle(), 0, block.data(), static_cast<std::uint32_t>(block.size()), kSendTimeoutMs);
  record["status"] = os::ToString(r.status);
  record["result"] = static_cast<Json::Int64>(r.result);
  AppendRecord(folder + "replies.jsonl", record);
  if (!r.ok()) std::fprintf(stderr, "orra.exe: reply not delivered: %s\n", os::ToString(r.status));
  return r.ok();
}

int Answer(const std::vector<std::string>& args) {
  const std::string folder = os::Locations::Default().ProgramFolder();
  std::string raw;
  for (std::size_t i = 0; i < args.size(); ++i) raw += (i ? " " : "") + args[i];

  Json::Value record;
  record["argc"] = static_cast<int>(args.size());
  record["args"] = Json::Value(Json::arrayValue);
  for (const auto& a : args) record["args"].append(a);
  record["raw"] = raw;
  record["pid"] = static_cast<Json::UInt>(os::CurrentProcessId());
  AppendRecord(folder + "requests.jsonl", record);

  Json::Value request;
  std::string errors;
  if (!ParseJson(raw, request, &errors) || !request.isObject()) {
    std::fprintf(stderr, "orra.exe: the request is not a JSON object: %s\n", errors.c_str());
    return 2;
  }
  const int type = request["type"].isIntegral() ? request["type"].asInt() : 0;
  const std::string appname = request["appname"].isString() ? request["appname"].asString() : "";
  const Json::Value options = OptionsFor(folder, type);

  if (const int delay = Number(options, "delay_ms", 0); delay > 0) os::SleepMillis(static_cast<std::uint32_t>(delay));

  const SenderWindow sender;
  bool ok = true;
  if (Flag(options, "closeloading")) ok = SendText(folder, sender, appname, "CLOSELOADING", true) && ok;
  if (!Flag(options, "no_reply")) {
    std::string text;
    if (options["raw"].isString()) {
      text = options["raw"].asString();
    } else {
      Json::Value reply;
      reply["type"] = Number(options, "reply_type", type);
      reply["errorCode"] = Number(options, "errorCode", 0);
      reply["request_id"] = options["foreign_request_id"].isString() ? options["foreign_request_id"].asString()
                                                                      : request["request_id"].asString();
      if (type == 1 || type == 3) {
        reply["account"] = Text(options, "account");
        reply["password"] = Text(options, "password");
      }
      if (type == 3) reply["sessionid"] = Text(options, "sessionid");
      text = OneLine(reply);
      // Blanks after the object keep it valid JSON; two bytes a unit, two for the NUL.
      const int pad = Number(options, "pad_to_bytes", 0);
      const std::size_t units = pad > 2 ? (static_cast<std::size_t>(pad) - 1) / 2 : 0;
      if (text.size() < units) text.append(units - text.size(), ' ');
    }
    ok = SendText(folder, sender, appname, text, !Flag(options, "no_nul")) && ok;
  }

  if (const int stay = Number(options, "stay_running_ms", 0); stay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(stay));
  return ok ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  // The request as given, whatever the system's ANSI code page could hold.
  std::vector<std::string> args = os::ProgramArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  if (!args.empty() && args[0] == "--install") return Install(args);
  if (args.empty()) {
    std::fprintf(stderr, "orra.exe: started without a request\n");
    return 64;
  }
  return Answer(args);
}
