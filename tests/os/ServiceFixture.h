#pragma once
// What the service control tests share: a copy of the test service program
// (child_service) in a folder whose names hold blanks, service names of the
// test's own, and the removal of every service a test made. On Windows the
// machine's own service manager is used, so nothing may be left behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "MachineRoot.h"
#include "ServiceControl.h"

namespace velotest {

class ServiceFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    auto manager = control.OpenManager(os::ServiceAccess::All);
    if (!manager) return;
    for (const auto& name : created) {
      auto service = manager->Open(name, os::ServiceAccess::All);
      if (!service) continue;
      auto status = service->QueryStatus();
      if (status && status->state != os::ServiceState::Stopped) {
        service->Control(os::ServiceControlCode::Stop);
        WaitUntil([&] {
          auto s = service->QueryStatus();
          return !s || s->state == os::ServiceState::Stopped;
        });
      }
      service->Delete();
    }
  }

  // A name no other test run uses; remembered for the removal.
  std::string Name(const std::string& base = "velotest") {
    std::random_device random;
    const std::string name = base + "-" + std::to_string(random() % 1000000000u);
    created.push_back(name);
    return name;
  }

  std::string Folder() const { return root.path() + "Program Files (x86)/Tessel/My Service/"; }

  // The test service program, set to run the dispatcher for `service`.
  std::string InstallProgram(const std::string& service) {
    namespace fs = std::filesystem;
    const std::string exe = IsWindows() ? ".exe" : "";
    fs::create_directories(Folder());
    const std::string path = Folder() + "child service" + exe;
    if (!fs::exists(path)) fs::copy_file(TestBinDir() + "os/child_service" + exe, path);
    Spit(Folder() + "child_service.name", service);
    return path;
  }

  os::ServiceConfig Config(const std::string& name, const std::string& program,
                           os::ServiceStartType start = os::ServiceStartType::OnDemand) {
    os::ServiceConfig c;
    c.name = name;
    c.displayName = name + " display";
    c.programPath = program;
    c.serviceType = os::kServiceSharedProcess;
    c.startType = start;
    return c;
  }

  std::unique_ptr<os::Service> Create(const os::ServiceConfig& config, os::ServiceError* error = nullptr) {
    auto manager = control.OpenManager(os::ServiceAccess::All, error);
    if (!manager) return nullptr;
    return manager->Create(config, error);
  }

  std::string Events() { return Slurp(Folder() + "service-events.txt"); }

  os::ServiceState State(os::Service& s) {
    auto status = s.QueryStatus();
    return status ? status->state : os::ServiceState::StopPending;
  }

  bool WaitForState(os::Service& s, os::ServiceState state) {
    return WaitUntil([&] { return State(s) == state; });
  }

  MachineRoot root{"admin", true};
  os::ServiceControl& control = os::ServiceControl::Default();
  std::vector<std::string> created;
};

}  // namespace velotest
