// The version check and the package download against the update-server
// stand-in: what is asked for, and what of the answers is believed.

#include <gtest/gtest.h>

#include "FileSystem.h"
#include "MachineRoot.h"
#include "UpdateServerStandIn.h"
#include "UpdHelpers.h"
#include "UpdateSteps.h"
#include "UpdaterTestSupport.h"

namespace {

using velotest::Slurp;
using velotest::Spit;

// An installed release 1.0, the console user's update addresses, and a
// server offering release Velo_2.0 with two files.
class StepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetUpdater();
    UpdaterContext& c = Updater();
    c.installFolder = m_root.path() + "inst/";
    c.profileFolder = m_root.ProfileOf("alice");
    c.productCode = 4;
    Spit(c.LocalReleaseFile(), "<release version=\"1.0\"/>");
    m_release = m_root.path() + "release/";
    Spit(m_release + "Config.xml",
         "<release version=\"Velo_2.0\"><file path=\"bin/a.dll\"/><file path=\"Resources/r.png\"/></release>");
    Spit(m_release + "bin/a.dll", "new a");
    Spit(m_release + "Resources/r.png", "new r");
    updtest::UpdateServerOptions options;
    options.releaseFolder = m_release;
    m_server = std::make_unique<updtest::UpdateServer>(options);
    std::string why;
    ASSERT_TRUE(m_server->Start(&why)) << why;
    Spit(m_root.SettingFile(), "[Account]\r\nUpgradeCheckUrl=" + m_server->CheckUrl() +
                                   "\r\nUpgradeDownUrl=" + m_server->PackageUrl() + "/\r\n");
  }
  void TearDown() override { ResetUpdater(); }

  updtest::UpdaterRoot m_root;
  std::string m_release;
  std::unique_ptr<updtest::UpdateServer> m_server;
};

TEST_F(StepsTest, VersionCheckQueryByProductCode) {
  struct Case { int code; const char* query; } cases[] = {
      {0, "yhy_p=d&a=8&s=1&sk=1"},  {1, "yhy_p=d&a=8&s=1&sk=1"},  {2, "yhy_p=d&a=8&s=1&sk=1"},
      {3, "yhy_p=d"},               {4, "yhy_p=d&a=10&s=1&sk=1"}, {5, "yhy_p=d&a=10&s=1&sk=1"},
      {7, "yhy_p=d&a=10&s=1&sk=1"},
  };
  for (const auto& c : cases) {
    m_server->ClearRequests();
    Updater().productCode = c.code;
    EXPECT_TRUE(DownloadXmlFileFunc()) << c.code;
    const auto requests = m_server->Requests();
    ASSERT_EQ(requests.size(), 1u) << c.code;
    EXPECT_EQ(requests[0].path, "/update/Config.xml") << c.code;
    EXPECT_EQ(requests[0].query, c.query) << c.code;
  }
}

TEST_F(StepsTest, ReleaseVersionThatIsNoPlainVersionTextDownloadsNothing) {
  struct Case { const char* version; bool plain; } cases[] = {
      {"Velo_2.0.0.1", true}, {"2.0.10", true}, {"Velo-beta_3", true},
      {"x_../../../../tmp/y", false}, {"Velo_2.0/../x", false}, {"..", false}, {".2.0", false},
      {"Velo_2.0\\x", false}, {"Velo 2.0", false}, {"Velo_2..0", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlainVersion(c.version), c.plain) << c.version;

  velosim::SimUpdateFault fault;
  fault.releaseOverride = "<release version=\"x_../../../../tmp/y\"><file path=\"bin/a.dll\"/></release>";
  m_server->SetFault(fault);
  EXPECT_FALSE(DownloadXmlFileFunc());
  EXPECT_TRUE(m_root.LogHas("refused the remote release version x_../../../../tmp/y: not a plain version text"));
  EXPECT_EQ(m_server->Requests().size(), 1u);  // the release file only
}

TEST_F(StepsTest, PackageEntriesBesideTheListNeitherReplaceTheReleaseFileNorFillTheDisk) {
  UpdaterContext& c = Updater();
  ASSERT_TRUE(DownloadXmlFileFunc());
  velosim::SimUpdateFault fault;
  // The archive also carries a release file that the list never named...
  fault.hostileEntry = "Config.xml";
  fault.hostileEntryData = "<release version=\"Velo_9.9.9.9\"/>";
  m_server->SetFault(fault);
  ASSERT_TRUE(DoDownload());
  EXPECT_EQ(Slurp(c.PackageFolder() + "bin/a.dll"), "new a");
  EXPECT_FALSE(os::FileExists(c.PackageFolder() + "Config.xml"));
  ASSERT_TRUE(DoUpdate());
  EXPECT_EQ(Slurp(c.LocalReleaseFile()), Slurp(m_release + "Config.xml"));
  EXPECT_EQ(Slurp(c.installFolder + "bin/a.dll"), "new a");

  // ... or a large entry of zeros.
  Spit(c.LocalReleaseFile(), "<release version=\"1.0\"/>");
  ASSERT_TRUE(DeleteDirectoryEx(c.CacheFolder()));
  ASSERT_TRUE(DownloadXmlFileFunc());
  fault.hostileEntry = "Resources/zeros.bin";
  fault.hostileEntryZeros = std::uint64_t(16) << 20;
  m_server->SetFault(fault);
  ASSERT_TRUE(DoDownload());
  EXPECT_FALSE(os::FileExists(c.PackageFolder() + "Resources/zeros.bin"));
  EXPECT_TRUE(m_root.LogHas("the package entry Resources/zeros.bin is not in the download list"));
}

TEST_F(StepsTest, PackageAddressWithATrailingSlashIsAskedFor) {
  ASSERT_TRUE(DownloadXmlFileFunc());
  ASSERT_TRUE(DoDownload());
  const auto requests = m_server->Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/package/download");
  EXPECT_EQ(requests[1].body, "f=bin/a.dll:Velo_2.0,Resources/r.png:Velo_2.0");
}

}  // namespace
