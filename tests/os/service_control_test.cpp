// Service control through the platform's service manager (the supervisor on
// POSIX, the system's own on Windows), with a real service program
// (child_service) run through its dispatcher.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Identity.h"
#include "MachineRoot.h"
#include "ServiceControl.h"
#include "ServiceFixture.h"

namespace {

namespace fs = std::filesystem;
using os::ServiceAccess;
using os::ServiceError;
using os::ServiceState;

// Adds nothing to velotest::ServiceFixture. The tests use its helpers and its control and root
// members.
class ServiceControlTest : public velotest::ServiceFixture {};

// The account services run as: the machine's own, except under Wine, whose
// manager runs them as the one Wine user (the one running this test).
std::string ServiceAccount() {
  // Used to match the account name that the running service writes into the events text.
  return velotest::UnderWine() ? os::Identity::Default().ProcessUserName() : "SYSTEM";
}

TEST_F(ServiceControlTest, CreateStartStopDelete) {
  const std::string name = Name();
  const std::string program = InstallProgram(name);
  // The start type is set to Automatic here so that QueryConfig can be checked to return it.
  auto service = Create(Config(name, program, os::ServiceStartType::Automatic));
  ASSERT_TRUE(service);
  EXPECT_EQ(service->SetDescription("What it does."), ServiceError::None);

  auto config = service->QueryConfig();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->name, name);
  EXPECT_EQ(config->displayName, name + " display");
  EXPECT_EQ(config->programPath, program);  // one path, blanks and all
  EXPECT_EQ(config->serviceType, os::kServiceSharedProcess);
  EXPECT_EQ(config->startType, os::ServiceStartType::Automatic);
  EXPECT_EQ(config->account, "");
  EXPECT_EQ(config->description, "What it does.");

  // Even with an Automatic start type, creating the service does not start it.
  EXPECT_EQ(State(*service), ServiceState::Stopped);
  ASSERT_EQ(service->Start(), ServiceError::None);
  ASSERT_TRUE(WaitForState(*service, ServiceState::Running));
  auto status = service->QueryStatus();
  ASSERT_TRUE(status);
  // The type the service reported; Wine's manager reports the configured one.
  EXPECT_EQ(status->serviceType, velotest::UnderWine() ? os::kServiceSharedProcess
                                                       : os::kServiceOwnProcess | os::kServiceSharedProcess);
  EXPECT_EQ(status->controlsAccepted, os::kAcceptStop | os::kAcceptShutdown);
  EXPECT_EQ(status->waitHintMs, 1000u);
  // The events text is made of lines, so each search includes the trailing newline and cannot
  // match a longer line by its prefix.
  EXPECT_NE(Events().find("main " + ServiceAccount() + "\n"), std::string::npos) << Events();
  EXPECT_NE(Events().find("args " + name + "\n"), std::string::npos) << Events();  // its name, nothing else
  // Starting a service that is already running is refused, not treated as success.
  EXPECT_EQ(service->Start(), ServiceError::AlreadyRunning);

  os::ServiceStatus after;
  // The status out-parameter receives the state after the stop. "control 1" is the code that the
  // service's handler received.
  ASSERT_EQ(service->Control(os::ServiceControlCode::Stop, &after), ServiceError::None);
  EXPECT_EQ(after.state, ServiceState::Stopped);
  EXPECT_NE(Events().find("control 1\n"), std::string::npos);
  // The dispatcher's exit line can appear after Control returns, so the test polls for it instead
  // of checking once.
  ASSERT_TRUE(velotest::WaitUntil([&] { return Events().find("dispatcher 0\n") != std::string::npos; })) << Events();
  EXPECT_EQ(service->Control(os::ServiceControlCode::Stop), ServiceError::NotActive);

  // Delete only marks the service. The name can still be opened until the last handle closes,
  // which is why the test polls for DoesNotExist.
  EXPECT_EQ(service->Delete(), ServiceError::None);
  service.reset();  // the last handle: the service goes
  auto manager = control.OpenManager(ServiceAccess::Query);
  ASSERT_TRUE(manager);
  ServiceError e = ServiceError::None;
  EXPECT_TRUE(velotest::WaitUntil([&] { return !manager->Open(name, ServiceAccess::Query, &e); }));
  EXPECT_EQ(e, ServiceError::DoesNotExist);
}

// A handle opened for querying reads and interrogates, and nothing else, as
// does a manager opened for querying.
TEST_F(ServiceControlTest, QueryHandlesOnlyRead) {
  const std::string name = Name();
  const std::string program = InstallProgram(name);
  auto service = Create(Config(name, program));
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Start(), ServiceError::None);
  ASSERT_TRUE(WaitForState(*service, ServiceState::Running));

  ServiceError e = ServiceError::None;
  // A manager opened for querying may open a service for Query, but it refuses Create and refuses
  // opening a service with All access.
  auto manager = control.OpenManager(ServiceAccess::Query, &e);
  ASSERT_TRUE(manager) << static_cast<unsigned>(e);
  EXPECT_FALSE(manager->Create(Config(Name(), program), &e));
  EXPECT_EQ(e, ServiceError::AccessDenied);
  EXPECT_FALSE(manager->Open(name, ServiceAccess::All, &e));
  EXPECT_EQ(e, ServiceError::AccessDenied);

  std::string upper = name;
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto reader = manager->Open(upper, ServiceAccess::Query, &e);  // names ignore case
  ASSERT_TRUE(reader) << static_cast<unsigned>(e);
  EXPECT_EQ(State(*reader), ServiceState::Running);
  EXPECT_TRUE(reader->QueryConfig());
  // Every call that changes the service is refused to a Query handle.
  EXPECT_EQ(reader->Start(), ServiceError::AccessDenied);
  EXPECT_EQ(reader->Control(os::ServiceControlCode::Stop), ServiceError::AccessDenied);
  EXPECT_EQ(reader->Delete(), ServiceError::AccessDenied);
  EXPECT_EQ(reader->SetDescription("x"), ServiceError::AccessDenied);
  os::ServiceStatus asked;
  // Interrogate is allowed with Query access. It reaches the service's own handler, as "control 4"
  // shows, and it leaves the state unchanged.
  EXPECT_EQ(reader->Control(os::ServiceControlCode::Interrogate, &asked), ServiceError::None);
  EXPECT_EQ(asked.state, ServiceState::Running);
  EXPECT_NE(Events().find("control 4\n"), std::string::npos) << Events();  // its handler answered
  EXPECT_EQ(State(*reader), ServiceState::Running);
}

TEST_F(ServiceControlTest, OnlyAdministratorsChangeServices) {
  VELO_SKIP_ON_WINDOWS("needs a second user who is no administrator: Wine has one user, an administrator");
  const std::string name = Name();
  auto service = Create(Config(name, InstallProgram(name)));
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Start(), ServiceError::None);
  ASSERT_TRUE(WaitForState(*service, ServiceState::Running));

  root.SetAdministrators({});  // the same user, no longer an administrator
  ServiceError e = ServiceError::None;
  // Once administrator rights are gone, a manager with All access is refused, while one for
  // querying still opens.
  EXPECT_FALSE(control.OpenManager(ServiceAccess::All, &e));
  EXPECT_EQ(e, ServiceError::AccessDenied);
  auto manager = control.OpenManager(ServiceAccess::Query, &e);
  ASSERT_TRUE(manager);
  EXPECT_FALSE(manager->Open(name, ServiceAccess::All, &e));
  EXPECT_EQ(e, ServiceError::AccessDenied);
  // A handle opened by an administrator is refused by the supervisor too.
  EXPECT_EQ(service->Control(os::ServiceControlCode::Stop), ServiceError::AccessDenied);
  // The refused stop left the service running.
  EXPECT_EQ(State(*service), ServiceState::Running);
  root.SetAdministrators({root.user()});  // so that the service can be removed
}

TEST_F(ServiceControlTest, RefusedRequests) {
  const std::string name = Name();
  const std::string program = InstallProgram(name);
  // This first service exists so that the case-variant name below collides with it.
  ASSERT_TRUE(Create(Config(name, program)));
  std::string otherCase = name;
  // Expected to differ from name only in case, so creating it reports Exists.
  otherCase[0] = 'V';
  const std::string withArgs = Name("args");
  struct Case {
    const char* what;
    os::ServiceConfig config;
    ServiceError expected;
  };
  const std::vector<Case> cases = {
      {"same name in other case", Config(otherCase, program), ServiceError::Exists},
      {"separator in the name", Config("velo/test", program), ServiceError::InvalidName},
      {"backslash in the name", Config("velo\\test", program), ServiceError::InvalidName},
      {"empty name", Config("", program), ServiceError::InvalidName},
      {"relative program path", Config(Name("rel"), "child service"), ServiceError::InvalidParameter},
      {"path with arguments is one path", Config(withArgs, program + " -x"), ServiceError::None},
  };
  auto manager = control.OpenManager(ServiceAccess::All);
  ASSERT_TRUE(manager);
  // Each case must report its expected error and return a handle exactly when that error is None.
  for (const auto& c : cases) {
    ServiceError e = ServiceError::None;
    auto s = manager->Create(c.config, &e);
    EXPECT_EQ(e, c.expected) << c.what;
    EXPECT_EQ(s != nullptr, c.expected == ServiceError::None) << c.what;
  }
  // That last one's program does not exist: its path was never split (split
  // at its last blank it would name the installed program).
  auto args = manager->Open(withArgs, ServiceAccess::All);
  ASSERT_TRUE(args);
  auto config = args->QueryConfig();
  ASSERT_TRUE(config);
  // The program path is stored as given, " -x" included.
  EXPECT_EQ(config->programPath, program + " -x");
  // The whole string is taken as one path and names no file, so Start fails.
  EXPECT_EQ(args->Start(), ServiceError::FileNotFound);
  // A service that never ran reports NotActive to Stop. A Shutdown control sent by the caller is
  // refused with InvalidParameter.
  EXPECT_EQ(args->Control(os::ServiceControlCode::Stop), ServiceError::NotActive);
  EXPECT_EQ(args->Control(os::ServiceControlCode::Shutdown), ServiceError::InvalidParameter);
  // The events file is empty, so no service program ran in any of the cases above.
  EXPECT_EQ(velotest::Slurp(Folder() + "service-events.txt"), "");
  ServiceError e = ServiceError::None;
  EXPECT_FALSE(manager->Open(Name("missing"), ServiceAccess::Query, &e));
  EXPECT_EQ(e, ServiceError::DoesNotExist);
}

TEST_F(ServiceControlTest, ServiceThatDiesIsReportedStopped) {
  if (velotest::UnderWine())
    GTEST_SKIP() << "Wine's service manager keeps reporting a service whose process has died as running";
  const std::string name = Name();
  auto service = Create(Config(name, InstallProgram(name)));
  ASSERT_TRUE(service);
  // A service started while this file exists is expected to stop with ProcessAborted as its exit
  // code.
  velotest::Spit(Folder() + "child_service.crash", "");
  ASSERT_EQ(service->Start(), ServiceError::None);
  std::optional<os::ServiceStatus> s;
  // The stop happens some time after Start, so the test polls. On failure it prints the last
  // state, the exit code and the events.
  ASSERT_TRUE(velotest::WaitUntil([&] {
    s = service->QueryStatus();
    return s && s->state == ServiceState::Stopped &&
           s->exitCode == static_cast<std::uint32_t>(ServiceError::ProcessAborted);
  })) << (s ? static_cast<unsigned>(s->state) : 0u) << " " << (s ? s->exitCode : 0u) << "\n" << Events();
  // It can be started again.
  fs::remove(Folder() + "child_service.crash");
  // With the file gone, a new Start succeeds: the service that died was not left stuck.
  EXPECT_EQ(service->Start(), ServiceError::None);
  EXPECT_TRUE(WaitForState(*service, ServiceState::Running));
}

TEST_F(ServiceControlTest, DeletingARunningServiceWaitsForItsStop) {
  const std::string name = Name();
  const std::string program = InstallProgram(name);
  auto service = Create(Config(name, program));
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Start(), ServiceError::None);
  ASSERT_TRUE(WaitForState(*service, ServiceState::Running));
  // Deleting a running service succeeds but only marks it. It keeps running, and both a new Create
  // with the same name and a second Delete report MarkedForDelete.
  ASSERT_EQ(service->Delete(), ServiceError::None);
  EXPECT_EQ(State(*service), ServiceState::Running);
  auto manager = control.OpenManager(ServiceAccess::All);
  ASSERT_TRUE(manager);
  ServiceError e = ServiceError::None;
  EXPECT_FALSE(manager->Create(Config(name, program), &e));
  EXPECT_EQ(e, ServiceError::MarkedForDelete);
  EXPECT_EQ(service->Delete(), ServiceError::MarkedForDelete);

  ASSERT_EQ(service->Control(os::ServiceControlCode::Stop), ServiceError::None);
  service.reset();  // stopped and no handle left: it goes
  std::unique_ptr<os::Service> again;
  // The service is removed some time after it stops and its last handle closes, so Create is
  // retried until it succeeds. e holds the last error for the failure message.
  EXPECT_TRUE(velotest::WaitUntil([&] { return (again = manager->Create(Config(name, program), &e)) != nullptr; }))
      << static_cast<unsigned>(e);
}

TEST_F(ServiceControlTest, DispatcherOutsideTheManagerRefuses) {
  // ran shows whether the service's main callback was ever called.
  bool ran = false;
  // Called from a process that the manager did not start, the dispatcher refuses to run and never
  // calls back.
  EXPECT_EQ(control.RunServiceDispatcher("velotest", [&](const std::vector<std::string>&) { ran = true; }),
            ServiceError::NotStartedAsService);
  EXPECT_FALSE(ran);
  // Without a running dispatcher, registering a handler reports NotInProgram, and reporting a
  // status for the name reports InvalidHandle.
  EXPECT_EQ(control.RegisterControlHandler("velotest", [](os::ServiceControlCode) {}), ServiceError::NotInProgram);
  EXPECT_EQ(control.ReportStatus("velotest", os::ServiceStatus{}), ServiceError::InvalidHandle);
}

}  // namespace
