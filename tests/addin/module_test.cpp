// When the mail client may free the add-in library: only when nothing of it
// is alive, neither an object it handed out nor a worker running its code.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include "AddinPictures.h"
#include "ThreadBase.h"
#include "VeloPluginsModule.h"

namespace {

HRESULT CanUnloadNow() { return CVeloPluginsModule::Get().CanUnloadNow(); }

// A worker that runs until it is told to stop.
class CWaitingThread final : public CThreadBase {
 public:
  ~CWaitingThread() override { StopAndJoinThread(); }
  void Stop() { GetStopEvent().Set(); }

 protected:
  std::uint32_t ThreadCallbackFunc(std::uint32_t) override {
    GetStopEvent().Wait(60000);
    return 0;
  }
  void OnThreadEnd() override {}
};

TEST(VeloPluginsModule, PicturesHandedToTheHostKeepTheLibraryInUse) {
  ASSERT_EQ(CanUnloadNow(), S_OK);
  for (int id : {IDI_CREATE_CONF, IDI_CREATE_CONF_DISABLED, IDB_SETTING, IDB_SETTING_MASK, IDB_CREATE,
                 IDB_CREATE_MASK}) {
    ComPtr<IPictureDisp> picture = LoadAddinPicture(id);
    ASSERT_TRUE(picture) << id;
    // The host keeps it, maybe through another interface pointer.
    ComPtr<IPictureDisp> kept = picture;
    picture.Reset();
    EXPECT_EQ(CanUnloadNow(), S_FALSE) << id;
    kept.Reset();
    EXPECT_EQ(CanUnloadNow(), S_OK) << id;
  }
  std::vector<ComPtr<IPictureDisp>> several{LoadAddinPicture(IDI_CREATE_CONF), LoadAddinPicture(IDI_CREATE_CONF)};
  several.pop_back();
  EXPECT_EQ(CanUnloadNow(), S_FALSE) << "one of two still held";
  several.clear();
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

// Names of this process's threads that belong to a worker pool of Qt's, or
// nothing where the system does not list threads.
std::optional<std::vector<std::string>> PooledThreads() {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/self/task", ec);
  if (ec) return std::nullopt;
  std::vector<std::string> pooled;
  for (const auto& task : tasks) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.find("pooled") != std::string::npos) pooled.push_back(task.path().filename().string() + " " + name);
  }
  return pooled;
}

// The pictures are made on the host's thread alone: a pool of workers left
// behind would run on in the host after the library said it could go.
TEST(VeloPluginsModule, DrawingThePicturesLeavesNoWorkerThreads) {
  if (!PooledThreads()) GTEST_SKIP() << "the threads of the process cannot be listed here";
  for (int id : {IDI_CREATE_CONF, IDI_CREATE_CONF_DISABLED, IDB_SETTING, IDB_SETTING_MASK, IDB_CREATE,
                 IDB_CREATE_MASK}) {
    const QImage image = DrawAddinPicture(id);
    ASSERT_EQ(image.size(), QSize(32, 32)) << id;
    EXPECT_EQ(*PooledThreads(), std::vector<std::string>{}) << id;
  }
  EXPECT_TRUE(DrawAddinPicture(1).isNull());
}

// Each picture shows something and leaves its corners clear; the disabled
// icon is grey; a mask is black exactly where its bitmap is drawn.
TEST(VeloPluginsModule, PicturesShowTheirArtwork) {
  for (int id : {IDI_CREATE_CONF, IDI_CREATE_CONF_DISABLED, IDB_SETTING, IDB_CREATE}) {
    const QImage image = DrawAddinPicture(id);
    int opaque = 0, coloured = 0;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        const QRgb p = image.pixel(x, y);
        opaque += qAlpha(p) == 255;
        coloured += qAlpha(p) > 0 && (qRed(p) != qGreen(p) || qGreen(p) != qBlue(p));
      }
    EXPECT_GT(opaque, 200) << id;
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << id;
    EXPECT_EQ(qAlpha(image.pixel(31, 0)), 0) << id;
    if (id == IDI_CREATE_CONF_DISABLED) EXPECT_EQ(coloured, 0) << "the disabled icon is grey";
    else EXPECT_GT(coloured, 50) << id;
  }
  for (const auto& [bitmap, mask] : {std::pair{IDB_CREATE, IDB_CREATE_MASK}, std::pair{IDB_SETTING, IDB_SETTING_MASK}}) {
    const QImage picture = DrawAddinPicture(bitmap);
    const QImage cut = DrawAddinPicture(mask);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        const QRgb expected = qAlpha(picture.pixel(x, y)) > 127 ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
        ASSERT_EQ(cut.pixel(x, y) & 0xFFFFFFu, expected & 0xFFFFFFu) << mask << " at " << x << "," << y;
      }
  }
}

TEST(VeloPluginsModule, ARunningWorkerKeepsTheLibraryInUse) {
  ASSERT_EQ(CanUnloadNow(), S_OK);
  CWaitingThread worker;
  ASSERT_EQ(worker.StartThread(0, 5000), 1);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  worker.Stop();
  ASSERT_EQ(worker.WaitThreadEnd(10000), 1);
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

}  // namespace
