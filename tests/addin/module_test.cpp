// When the mail client may free the add-in library: only when nothing of it
// is alive, neither an object it handed out nor a worker running its code.

#include <gtest/gtest.h>

#include <cstdint>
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
