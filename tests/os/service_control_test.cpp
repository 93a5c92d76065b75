// Service control: the store, the supervisor started on demand, a real
// service program (child_service) run through its dispatcher.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FileSystem.h"
#include "MachineRoot.h"
#include "ServiceControl.h"
#include "posix/ServiceDetail.h"

namespace {

namespace fs = std::filesystem;
using os::ServiceAccess;
using os::ServiceError;
using os::ServiceState;

class ServiceControlTest : public ::testing::Test {
 protected:
  velotest::MachineRoot root{"admin", true};
  os::ServiceControl& control = os::ServiceControl::Default();

  // The test service program, copied to a folder whose names hold blanks.
  std::string InstallProgram(const std::string& fileName = "child service") {
    const std::string folder = root.path() + "Program Files (x86)/Tessel/My Service/";
    fs::create_directories(folder);
    const std::string path = folder + fileName;
    if (!fs::exists(path)) fs::copy_file(velotest::TestBinDir() + "os/child_service", path);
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

  std::unique_ptr<os::Service> Create(const os::ServiceConfig& config) {
    ServiceError e = ServiceError::None;
    auto manager = control.OpenManager(ServiceAccess::All, &e);
    if (!manager) return nullptr;
    return manager->Create(config, &e);
  }

  std::string Events() { return velotest::Slurp(root.path() + "service-events.txt"); }

  ServiceState State(os::Service& s) {
    auto status = s.QueryStatus();
    return status ? status->state : ServiceState::StopPending;
  }
};

TEST_F(ServiceControlTest, CreateStartStopDelete) {
  const std::string program = InstallProgram();
  auto service = Create(Config("velotest", program, os::ServiceStartType::Automatic));
  ASSERT_TRUE(service);
  EXPECT_EQ(service->SetDescription("What it does."), ServiceError::None);

  auto config = service->QueryConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->name, "velotest");
  EXPECT_EQ(config->displayName, "velotest display");
  EXPECT_EQ(config->programPath, program);  // one path, blanks and all
  EXPECT_EQ(config->serviceType, os::kServiceSharedProcess);
  EXPECT_EQ(config->startType, os::ServiceStartType::Automatic);
  EXPECT_EQ(config->account, "");
  EXPECT_EQ(config->description, "What it does.");

  EXPECT_EQ(State(*service), ServiceState::Stopped);
  ASSERT_EQ(service->Start(), ServiceError::None);
  ASSERT_TRUE(velotest::WaitUntil([&] { return State(*service) == ServiceState::Running; }));
  auto status = service->QueryStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->serviceType, os::kServiceOwnProcess | os::kServiceSharedProcess);
  EXPECT_EQ(status->controlsAccepted, os::kAcceptStop | os::kAcceptShutdown);
  EXPECT_EQ(status->waitHintMs, 1000u);
  EXPECT_NE(Events().find("main SYSTEM\n"), std::string::npos);  // the machine's own account
  EXPECT_EQ(service->Start(), ServiceError::AlreadyRunning);

  os::ServiceStatus after;
  ASSERT_EQ(service->Control(os::ServiceControlCode::Stop, &after), ServiceError::None);
  EXPECT_EQ(after.state, ServiceState::Stopped);
  EXPECT_NE(Events().find("control 1\n"), std::string::npos);
  ASSERT_TRUE(velotest::WaitUntil([&] { return Events().find("dispatcher 0\n") != std::string::npos; }));
  EXPECT_EQ(service->Control(os::ServiceControlCode::Stop), ServiceError::NotActive);

  EXPECT_EQ(service->Delete(), ServiceError::None);
  ServiceError e = ServiceError::None;
  auto manager = control.OpenManager(ServiceAccess::Query);
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->Open("velotest", ServiceAccess::Query, &e));
  EXPECT_EQ(e, ServiceError::DoesNotExist);
  // The record goes as soon as the stopped service's process has ended.
  EXPECT_TRUE(velotest::WaitUntil([] { return !os::FileExists(os::detail::ServiceRecordPath("velotest")); }));
}

TEST_F(ServiceControlTest, OnlyAdministratorsChangeServices) {
  auto service = Create(Config("velotest", InstallProgram()));
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Start(), ServiceError::None);
  ASSERT_TRUE(velotest::WaitUntil([&] { return State(*service) == ServiceState::Running; }));

  root.SetAdministrators({});  // the same user, no longer an administrator
  ServiceError e = ServiceError::None;
  EXPECT_FALSE(control.OpenManager(ServiceAccess::All, &e));
  EXPECT_EQ(e, ServiceError::AccessDenied);
  auto manager = control.OpenManager(ServiceAccess::Query, &e);
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->Create(Config("other", InstallProgram()), &e));
  EXPECT_EQ(e, ServiceError::AccessDenied);
  EXPECT_FALSE(manager->Open("velotest", ServiceAccess::All, &e));
  EXPECT_EQ(e, ServiceError::AccessDenied);

  auto reader = manager->Open("VELOTEST", ServiceAccess::Query, &e);  // names ignore case
  ASSERT_TRUE(reader);
  EXPECT_EQ(State(*reader), ServiceState::Running);
  EXPECT_TRUE(reader->QueryConfig());
  EXPECT_EQ(reader->Control(os::ServiceControlCode::Stop), ServiceError::AccessDenied);
  EXPECT_EQ(reader->Delete(), ServiceError::AccessDenied);
  EXPECT_EQ(reader->SetDescription("x"), ServiceError::AccessDenied);
  // A handle opened by an administrator is refused by the supervisor too.
  EXPECT_EQ(service->Control(os::ServiceControlCode::Stop), ServiceError::AccessDenied);
  EXPECT_EQ(State(*reader), ServiceState::Running);
}

TEST_F(ServiceControlTest, RefusedRequests) {
  const std::string program = InstallProgram();
  ASSERT_TRUE(Create(Config("velotest", program)));
  struct Case {
    const char* what;
    os::ServiceConfig config;
    ServiceError expected;
  };
  const std::vector<Case> cases = {
      {"same name in other case", Config("VeloTest", program), ServiceError::Exists},
      {"separator in the name", Config("velo/test", program), ServiceError::InvalidName},
      {"empty name", Config("", program), ServiceError::InvalidName},
      {"relative program path", Config("rel", "child service"), ServiceError::InvalidParameter},
      {"path with arguments is one path", Config("args", program + " -x"), ServiceError::None},
  };
  auto manager = control.OpenManager(ServiceAccess::All);
  ASSERT_TRUE(manager);
  for (const auto& c : cases) {
    ServiceError e = ServiceError::None;
    auto s = manager->Create(c.config, &e);
    EXPECT_EQ(e, c.expected) << c.what;
    EXPECT_EQ(s != nullptr, c.expected == ServiceError::None) << c.what;
  }
  // That last one's program does not exist: its path was never split.
  auto args = manager->Open("args", ServiceAccess::All);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->Start(), ServiceError::FileNotFound);
  EXPECT_EQ(args->Control(os::ServiceControlCode::Stop), ServiceError::NotActive);
  EXPECT_EQ(args->Control(os::ServiceControlCode::Shutdown), ServiceError::InvalidParameter);
  ServiceError e = ServiceError::None;
  EXPECT_FALSE(manager->Open("missing", ServiceAccess::Query, &e));
  EXPECT_EQ(e, ServiceError::DoesNotExist);
}

TEST_F(ServiceControlTest, SupervisorStartsAutomaticServicesAndShutsThemDown) {
  const std::string program = InstallProgram();
  auto automatic = Create(Config("velotest", program, os::ServiceStartType::Automatic));
  ASSERT_TRUE(automatic);
  velotest::Spit(root.path() + "child_service.name", "velotest");
  EXPECT_EQ(State(*automatic), ServiceState::Stopped);  // created, not started

  // The machine goes down: the supervisor ends (no service ran yet).
  ASSERT_TRUE(os::detail::StopSupervisor(15000));
  // The next request that needs it starts it again, and with it every
  // automatic service.
  auto other = Create(Config("ondemand", program));
  ASSERT_TRUE(other);
  ASSERT_TRUE(velotest::WaitUntil([&] { return State(*automatic) == ServiceState::Running; }));
  EXPECT_EQ(State(*other), ServiceState::Stopped);

  ASSERT_TRUE(os::detail::StopSupervisor(15000));
  EXPECT_NE(Events().find("control 5\n"), std::string::npos);  // shutdown reached its handler
  EXPECT_NE(Events().find("dispatcher 0\n"), std::string::npos);
  EXPECT_EQ(State(*automatic), ServiceState::Stopped);
}

TEST_F(ServiceControlTest, ServiceThatDiesIsReportedStopped) {
  auto service = Create(Config("velotest", InstallProgram()));
  ASSERT_TRUE(service);
  velotest::Spit(root.path() + "child_service.crash", "");
  ASSERT_EQ(service->Start(), ServiceError::None);
  ASSERT_TRUE(velotest::WaitUntil([&] {
    auto s = service->QueryStatus();
    return s && s->state == ServiceState::Stopped && s->exitCode == static_cast<std::uint32_t>(ServiceError::ProcessAborted);
  }));
  // It can be started again.
  fs::remove(root.path() + "child_service.crash");
  EXPECT_EQ(service->Start(), ServiceError::None);
  EXPECT_TRUE(velotest::WaitUntil([&] { return State(*service) == ServiceState::Running; }));
}

TEST_F(ServiceControlTest, DeletingARunningServiceWaitsForItsStop) {
  const std::string program = InstallProgram();
  auto service = Create(Config("velotest", program));
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Start(), ServiceError::None);
  ASSERT_TRUE(velotest::WaitUntil([&] { return State(*service) == ServiceState::Running; }));
  ASSERT_EQ(service->Delete(), ServiceError::None);
  EXPECT_EQ(State(*service), ServiceState::Running);
  ServiceError e = ServiceError::None;
  EXPECT_FALSE(Create(Config("velotest", program)));
  auto manager = control.OpenManager(ServiceAccess::All);
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->Create(Config("velotest", program), &e));
  EXPECT_EQ(e, ServiceError::MarkedForDelete);
  EXPECT_EQ(service->Delete(), ServiceError::MarkedForDelete);

  ASSERT_EQ(service->Control(os::ServiceControlCode::Stop), ServiceError::None);
  ASSERT_TRUE(velotest::WaitUntil([&] { return !os::FileExists(os::detail::ServiceRecordPath("velotest")); }));
  EXPECT_TRUE(manager->Create(Config("velotest", program), &e)) << static_cast<unsigned>(e);
}

TEST_F(ServiceControlTest, DispatcherOutsideTheSupervisorRefuses) {
  bool ran = false;
  EXPECT_EQ(control.RunServiceDispatcher("velotest", [&](const std::vector<std::string>&) { ran = true; }),
            ServiceError::NotStartedAsService);
  EXPECT_FALSE(ran);
  EXPECT_EQ(control.RegisterControlHandler("velotest", [](os::ServiceControlCode) {}), ServiceError::NotInProgram);
  EXPECT_EQ(control.ReportStatus("velotest", os::ServiceStatus{}), ServiceError::InvalidHandle);
}

}  // namespace
