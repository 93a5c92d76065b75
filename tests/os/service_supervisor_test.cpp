// POSIX only: the supervisor and its service store, which stand in for the
// system's service manager there (the Windows build uses the system's own
// and does not build this file).

#include <gtest/gtest.h>

#include <string>

#include "FileSystem.h"
#include "MachineRoot.h"
#include "ServiceControl.h"
#include "ServiceFixture.h"
#include "posix/ServiceDetail.h"

namespace {

using os::ServiceAccess;
using os::ServiceError;
using os::ServiceState;

class ServiceSupervisorTest : public velotest::ServiceFixture {};

TEST_F(ServiceSupervisorTest, StartsAutomaticServicesAndShutsThemDown) {
  const std::string name = Name();
  const std::string program = InstallProgram(name);
  auto automatic = Create(Config(name, program, os::ServiceStartType::Automatic));
  ASSERT_TRUE(automatic);
  EXPECT_EQ(State(*automatic), ServiceState::Stopped);  // created, not started

  // The machine goes down: the supervisor ends (no service ran yet).
  ASSERT_TRUE(os::detail::StopSupervisor(15000));
  // The next request that needs it starts it again, and with it every
  // automatic service.
  auto other = Create(Config(Name("ondemand"), program));
  ASSERT_TRUE(other);
  ASSERT_TRUE(WaitForState(*automatic, ServiceState::Running));
  EXPECT_EQ(State(*other), ServiceState::Stopped);

  ASSERT_TRUE(os::detail::StopSupervisor(15000));
  EXPECT_NE(Events().find("control 5\n"), std::string::npos);  // shutdown reached its handler
  EXPECT_NE(Events().find("dispatcher 0\n"), std::string::npos);
  EXPECT_EQ(State(*automatic), ServiceState::Stopped);
}

// A deleted service's record stays while its process runs and goes as soon
// as the stopped service's process has ended, open handles or not.
TEST_F(ServiceSupervisorTest, RecordOfADeletedServiceGoesWithItsProcess) {
  const std::string name = Name();
  auto service = Create(Config(name, InstallProgram(name)));
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Start(), ServiceError::None);
  ASSERT_TRUE(WaitForState(*service, ServiceState::Running));
  ASSERT_EQ(service->Delete(), ServiceError::None);
  EXPECT_TRUE(os::FileExists(os::detail::ServiceRecordPath(name)));
  ASSERT_EQ(service->Control(os::ServiceControlCode::Stop), ServiceError::None);
  EXPECT_TRUE(velotest::WaitUntil([&] { return !os::FileExists(os::detail::ServiceRecordPath(name)); }));
}

}  // namespace
