// velo_demo_tool: the demo's hands where a person would use the desktop or an
// administrator's tools, inside the machine root of $VELO_MACHINE_ROOT.
//   velo_demo_tool wait-window CLASS CAPTION TIMEOUT_MS   exit 0 once such a window exists
//   velo_demo_tool post CLASS CAPTION MSG WPARAM LPARAM   post a message to that window
//   velo_demo_tool reg-get HKCU|HKLM KEY NAME             print a value (text or number)
//   velo_demo_tool reg-set-dword HKCU|HKLM KEY NAME VALUE set a number value
//   velo_demo_tool reg-set-string HKCU|HKLM KEY NAME TEXT set a text value
//   velo_demo_tool service NAME                           print the service's state
//   velo_demo_tool service-restart NAME                   stop the service and start it again
//   velo_demo_tool stop-services                          shut the root's service supervisor down
//                                                         (its services stop with it)
//   velo_demo_tool screen-shot FILE                       save a picture of the whole screen (PNG;
//                                                         needs a display)
// Exit code 0 on success, 1 when the thing was not there or failed, 2 on usage.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Registry.h"
#include "ServiceControl.h"
#include "Time.h"
#include "Window.h"
#include "posix/ServiceDetail.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: velo_demo_tool wait-window CLASS CAPTION TIMEOUT_MS | post CLASS CAPTION MSG WPARAM LPARAM |\n"
               "       reg-get HIVE KEY NAME | reg-set-dword HIVE KEY NAME VALUE | reg-set-string HIVE KEY NAME TEXT |\n"
               "       service NAME | service-restart NAME | stop-services | screen-shot FILE\n");
  return 2;
}

bool HiveOf(const std::string& name, os::Hive& hive) {
  if (name == "HKCU") hive = os::Hive::CurrentUser;
  else if (name == "HKLM") hive = os::Hive::LocalMachine;
  else return false;
  return true;
}

std::uint64_t Number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return Usage();
  const std::string& what = a[0];
  if (what == "screen-shot" && a.size() == 2) {
    // What a person watching the run sees: the whole screen, window frames included.
    int qargc = 1;
    QGuiApplication app(qargc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 1;
    return screen->grabWindow(0).save(QString::fromStdString(a[1]), "PNG") ? 0 : 1;
  }
  auto& windows = os::WindowSystem::Default();
  if (what == "wait-window" && a.size() == 4) {
    const std::uint64_t end = os::MonotonicMillis() + Number(a[3]);
    do {
      if (windows.FindWindow(a[1], a[2])) return 0;
      os::SleepMillis(50);
    } while (os::MonotonicMillis() < end);
    return 1;
  }
  if (what == "post" && a.size() == 6) {
    const os::WindowHandle window = windows.FindWindow(a[1], a[2]);
    if (!window) return 1;
    return windows.PostMessage(window, static_cast<std::uint32_t>(Number(a[3])), Number(a[4]),
                               static_cast<std::intptr_t>(Number(a[5])))
               ? 0
               : 1;
  }
  os::Hive hive{};
  if (what == "reg-get" && a.size() == 4 && HiveOf(a[1], hive)) {
    auto key = os::Registry::Default().OpenKey(hive, a[2]);
    if (!key) return 1;
    std::string text;
    std::uint32_t number = 0;
    if (key->QueryString(a[3], text) == os::RegResult::Ok) std::printf("%s\n", text.c_str());
    else if (key->QueryDword(a[3], number) == os::RegResult::Ok) std::printf("%u\n", number);
    else return 1;
    return 0;
  }
  if ((what == "reg-set-dword" || what == "reg-set-string") && a.size() == 5 && HiveOf(a[1], hive)) {
    auto key = os::Registry::Default().CreateKey(hive, a[2]);
    if (!key) return 1;
    const os::RegResult r = what == "reg-set-dword" ? key->SetDword(a[3], static_cast<std::uint32_t>(Number(a[4])))
                                                    : key->SetString(a[3], a[4]);
    return r == os::RegResult::Ok ? 0 : 1;
  }
  if (what == "service" && a.size() == 2) {
    auto manager = os::ServiceControl::Default().OpenManager(os::ServiceAccess::Query);
    auto service = manager ? manager->Open(a[1], os::ServiceAccess::Query) : nullptr;
    if (!service) {
      std::printf("missing\n");
      return 1;
    }
    auto status = service->QueryStatus();
    const bool running = status && status->state == os::ServiceState::Running;
    std::printf("%s\n", running ? "running" : "not running");
    return running ? 0 : 1;
  }
  if (what == "service-restart" && a.size() == 2) {
    auto manager = os::ServiceControl::Default().OpenManager(os::ServiceAccess::All);
    auto service = manager ? manager->Open(a[1], os::ServiceAccess::All) : nullptr;
    if (!service) return 1;
    service->Control(os::ServiceControlCode::Stop);
    auto state = [&] {
      auto status = service->QueryStatus();
      return status ? status->state : os::ServiceState::Stopped;
    };
    const std::uint64_t end = os::MonotonicMillis() + 15000;
    while (state() != os::ServiceState::Stopped && os::MonotonicMillis() < end) os::SleepMillis(100);
    if (state() != os::ServiceState::Stopped) return 1;
    // A service reports stopped before its process has ended: the start is
    // refused until then.
    os::ServiceError started = service->Start();
    while (started != os::ServiceError::None && os::MonotonicMillis() < end) {
      os::SleepMillis(200);
      started = service->Start();
    }
    if (started != os::ServiceError::None) {
      std::fprintf(stderr, "velo_demo_tool: the service did not start again (error %u)\n", static_cast<unsigned>(started));
      return 1;
    }
    while (state() != os::ServiceState::Running && os::MonotonicMillis() < end + 15000) os::SleepMillis(100);
    return state() == os::ServiceState::Running ? 0 : 1;
  }
  if (what == "stop-services" && a.size() == 1) return os::detail::StopSupervisor(15000) ? 0 : 1;
  return Usage();
}
