// Unix-domain sockets at paths longer than a socket address holds, and the
// service control (store and supervisor) in a machine root that deep.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "MachineRoot.h"
#include "ServiceControl.h"
#include "posix/SocketDetail.h"
#include "posix/TextDetail.h"

namespace {

namespace fs = std::filesystem;
using os::detail::UniqueFd;

// A temporary folder whose own path is `depth` characters long or more; the
// machine roots made while it lives lie inside it.
class DeepTempFolder {
 public:
  explicit DeepTempFolder(std::size_t depth) {
    std::string tmpl = (fs::temp_directory_path() / "velo-deep-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    m_top = tmpl;
    std::string path = tmpl;
    while (path.size() < depth) path += "/" + std::string(std::min<std::size_t>(60, depth - path.size() + 1), 'd');
    fs::create_directories(path);
    m_path = path + "/";
    if (const char* v = std::getenv("TMPDIR")) m_oldTmp = v;
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~DeepTempFolder() {
    if (m_oldTmp) setenv("TMPDIR", m_oldTmp->c_str(), 1);
    else unsetenv("TMPDIR");
    std::error_code ec;
    if (!m_top.empty()) fs::remove_all(m_top, ec);
  }
  const std::string& path() const { return m_path; }  // ends with '/'

 private:
  std::string m_top, m_path;
  std::optional<std::string> m_oldTmp;
};

TEST(SocketAddress, ListensAndConnectsAtPathsOfAnyLength) {
  // 107 characters fit a socket address with its terminator; 108 do not.
  for (const std::size_t length : {40u, 107u, 108u, 200u, 600u}) {
    DeepTempFolder folder(length - 12);
    ASSERT_LT(folder.path().size() + 5, length);
    std::string path = folder.path();
    path += std::string(length - path.size() - 5, 's') + ".sock";
    ASSERT_EQ(path.size(), length);
    UniqueFd listening(os::detail::ListenUnixSocket(path, 4, false));
    ASSERT_TRUE(listening) << length << ": " << std::strerror(errno);
    // Bound at the path itself, not at the short name used to reach it.
    EXPECT_TRUE(fs::is_socket(path)) << length;
    UniqueFd client(os::detail::ConnectUnixSocket(path, false));
    ASSERT_TRUE(client) << length << ": " << std::strerror(errno);
    UniqueFd accepted(::accept(listening.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted) << length;
    ASSERT_EQ(::write(client.get(), "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(accepted.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x') << length;
    // A second listener at the same path is refused, never a replacement.
    EXPECT_EQ(os::detail::ListenUnixSocket(path, 4, false), -1) << length;
  }
}

TEST(SocketAddress, MissingFolderOrListenerIsAnError) {
  DeepTempFolder folder(150);
  for (const std::string& path : {folder.path() + "nothing.sock", folder.path() + "missing/nothing.sock",
                                  std::string("/tmp/velo-missing-folder-for-test/x.sock")}) {
    EXPECT_EQ(os::detail::ConnectUnixSocket(path, false), -1) << path;
  }
  EXPECT_EQ(os::detail::ListenUnixSocket(folder.path() + "missing/x.sock", 4, false), -1);
}

// The store reaches the supervisor and the supervisor listens for it, with
// every socket path of the root past a socket address's size.
TEST(ServiceControlDeepRoot, ServiceStartsAndStopsInARootDeeperThanASocketAddress) {
  DeepTempFolder folder(120);
  velotest::MachineRoot root{"admin", true};
  ASSERT_GT(root.path().size(), 120u);
  const std::string program = root.path() + "Program Files (x86)/child service";
  fs::create_directories(fs::path(program).parent_path());
  fs::copy_file(velotest::TestBinDir() + "os/child_service", program);

  os::ServiceError e = os::ServiceError::None;
  auto manager = os::ServiceControl::Default().OpenManager(os::ServiceAccess::All, &e);
  ASSERT_TRUE(manager) << static_cast<unsigned>(e);
  os::ServiceConfig config;
  config.name = "velotest";
  config.displayName = "velotest";
  config.programPath = program;
  config.serviceType = os::kServiceSharedProcess;
  config.startType = os::ServiceStartType::OnDemand;
  auto service = manager->Create(config, &e);
  ASSERT_TRUE(service) << static_cast<unsigned>(e);
  ASSERT_EQ(service->Start(), os::ServiceError::None);
  EXPECT_TRUE(velotest::WaitUntil([&] {
    auto s = service->QueryStatus();
    return s && s->state == os::ServiceState::Running;
  }));
  os::ServiceStatus after;
  EXPECT_EQ(service->Control(os::ServiceControlCode::Stop, &after), os::ServiceError::None);
  EXPECT_EQ(after.state, os::ServiceState::Stopped);
  EXPECT_EQ(service->Delete(), os::ServiceError::None);
}

}  // namespace
