// The command bar of the 2007 generation's main window, on in-memory command
// bars: what the add-in puts there, what each failed step leaves behind, and
// the buttons' clicks reaching the callbacks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandBars.h"
#include "ExplorerModel.h"
#include "MachineRoot.h"
#include "PlatformTestLog.h"

namespace {

using namespace simoutlook;
using platformtest::LogCapture;

// Records which callback a button called, with which control.
class RecordingConnect final : public DispatchFromTable<ComObject<ICallbackInterface>> {
 public:
  // Each entry pairs the callback's name with the control pointer it was given, in call order, so
  // a test can tell both which callback ran and which button started it.
  std::vector<std::pair<std::string, IDispatch*>> calls;

  // Only the three click callbacks append to calls; the picture, enabled and visible queries
  // answer E_NOTIMPL and the load callback does nothing, so none of those can make a test see an
  // extra call.
  HRESULT STDMETHODCALLTYPE OnGetCreateConfImage(IDispatch*, IPictureDisp**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnCreateConf(IDispatch* control) override {
    calls.emplace_back("OnCreateConf", control);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnChangeConf(IDispatch* control) override {
    calls.emplace_back("OnChangeConf", control);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE onRibbonDlgBoxClk(IDispatch* control) override {
    calls.emplace_back("onRibbonDlgBoxClk", control);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnRibbonLoad(IDispatch*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnChgConfGetEnabled(IDispatch*, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnGetVisible(IDispatch*, LONG*) override { return E_NOTIMPL; }
};

// The event wrapper is one object for the whole process, so SetUp hands it this test's recorder
// and TearDown clears every advised window and detaches the recorder; otherwise a window advised
// in one test could still reach the next test's recorder.
class CommandBarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platformtest::LogFolder();
    // Done before any window is advised, so every click made in the test lands in this recorder.
    CEventWrapper::Get().SetConnect(connect.get());
  }
  void TearDown() override {
    CEventWrapper::Get().Clear();
    CEventWrapper::Get().SetConnect(nullptr);
  }

  // Casting through _CommandBarButton picks the IDispatch reached by way of that interface, which
  // is the pointer the tests expect a click to pass as the control.
  IDispatch* AsDispatch(SimCommandBarButton* button) {
    return static_cast<IDispatch*>(static_cast<_CommandBarButton*>(button));
  }

  // Declared first, so it is built before the COM objects below and destroyed after them.
  velotest::MachineRoot root;
  ComPtr<RecordingConnect> connect = MakeComObject<RecordingConnect>();
  ComPtr<SimExplorer> explorer = MakeComObject<SimExplorer>();
};

TEST_F(CommandBarsTest, ATemporaryBarWithTwoButtonsWhoseClicksReachTheCallbacks) {
  LogCapture log;
  CEventWrapper::Get().AdviseExplorer(explorer.get());
  // One entry per advised window; the closing test expects it to fall back to zero.
  ASSERT_EQ(CEventWrapper::Get().Count(), 1u);
  EXPECT_TRUE(log.Has("CEventWrapper->AdviseExplorer"));
  EXPECT_TRUE(log.Has("CEventSink::InstallCommandBars"));

  const auto& bars = explorer->commandBars->bars;
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0]->name, "Lumen Calendar");
  EXPECT_EQ(bars[0]->position, msoBarTop);
  EXPECT_TRUE(bars[0]->temporary);
  EXPECT_TRUE(bars[0]->visible);
  const auto& buttons = bars[0]->controls->buttons;
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0]->caption, "Schedule Meeting and Meeting Room");
  EXPECT_EQ(buttons[1]->caption, "Lumen Calendar");
  EXPECT_EQ(buttons[1]->tooltip, "Lumen Calendar - Account Settings");
  // Both buttons must share these settings: temporary, visible, enabled, icon with caption, and
  // both a picture and a mask.
  for (const auto& button : buttons) {
    EXPECT_TRUE(button->temporary && button->visible && button->enabled);
    EXPECT_EQ(button->style, msoButtonIconAndCaption);
    EXPECT_TRUE(button->picture && button->mask);
  }
  // The bar's own update event is followed (and needs nothing).
  EXPECT_EQ(explorer->commandBars->Events().Count(), 1u);

  // The first button goes to OnCreateConf and the second to onRibbonDlgBoxClk, not OnChangeConf.
  // Each call must carry the clicked button itself.
  buttons[0]->Click();
  buttons[1]->Click();
  ASSERT_EQ(connect->calls.size(), 2u);
  EXPECT_EQ(connect->calls[0].first, "OnCreateConf");
  EXPECT_EQ(connect->calls[0].second, AsDispatch(buttons[0].get()));
  EXPECT_EQ(connect->calls[1].first, "onRibbonDlgBoxClk");
  EXPECT_EQ(connect->calls[1].second, AsDispatch(buttons[1].get()));
  EXPECT_TRUE(log.Has("CExplorerEventSink::OnBtnClick_ReserveConf"));
  EXPECT_TRUE(log.Has("CExplorerEventSink::OnBtnClick_TesselLogo"));

  // Activating the window again adds no second bar.
  explorer->FireActivate();
  // Another activation still leaves exactly one bar, so the install does not add a duplicate.
  EXPECT_EQ(explorer->commandBars->bars.size(), 1u);
}

// Each case breaks one install step on a fresh window. It checks the log line for that step and
// that no button of a partial bar calls back. It then mends the step and expects the next
// activation to install a bar whose first button works.
TEST_F(CommandBarsTest, EachFailedStepIsLoggedLeavesNoWorkingButtonAndTheNextActivationTriesAgain) {
  struct Case {
    const char* name;
    void (*breakIt)(SimExplorer&);
    void (*mend)(SimExplorer&);
    const char* logged;
  };
  const Case cases[] = {
      {"command bars", [](SimExplorer& e) { e.Fail("CommandBars"); }, [](SimExplorer& e) { e.Mend("CommandBars"); },
       "Failed to get CommandBars, cannot install custom commandbar"},
      {"adding the bar", [](SimExplorer& e) { e.commandBars->Fail("Add"); },
       [](SimExplorer& e) { e.commandBars->Mend("Add"); }, "Failed to add CommandBar"},
      {"the bar's controls", [](SimExplorer& e) { e.commandBars->barFailures = {"Controls"}; },
       [](SimExplorer& e) { e.commandBars->barFailures.clear(); }, "Failed to get CommandBarControls"},
      {"adding a button", [](SimExplorer& e) { e.commandBars->controlsFailures = {"Add"}; },
       [](SimExplorer& e) { e.commandBars->controlsFailures.clear(); },
       "Fatal error occurred when install Add-in command bar\\n\\n"},  // its line breaks escaped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case, so a bar left half-built by one case cannot satisfy the next.
    ComPtr<SimExplorer> window = MakeComObject<SimExplorer>();
    // Broken before advising, so the failure hits the first install.
    c.breakIt(*window.get());
    LogCapture log;
    CEventWrapper::Get().AdviseExplorer(window.get());
    EXPECT_TRUE(log.Has(c.logged)) << log.Text();
    // Whatever was made of the bar calls nothing.
    for (const auto& bar : window->commandBars->bars)
      for (const auto& button : bar->controls->buttons) button->Click();
    // This holds across cases only because each case clears calls at its end.
    EXPECT_TRUE(connect->calls.empty());

    // Mended, the window's next activation installs the bar.
    c.mend(*window.get());
    window->FireActivate();
    EXPECT_TRUE(log.Has("CExplorerEventSink::OnActiveExplorer"));
    // A failed case can leave a partial bar behind, for example an added bar whose button could
    // not be added. The mended install's bar is expected last, so back() picks it.
    ASSERT_FALSE(window->commandBars->bars.empty());
    const auto& buttons = window->commandBars->bars.back()->controls->buttons;
    ASSERT_EQ(buttons.size(), 2u);
    buttons[0]->Click();
    // Exactly one call, from the mended bar's first button.
    ASSERT_EQ(connect->calls.size(), 1u);
    EXPECT_EQ(connect->calls[0].first, "OnCreateConf");
    // Cleared so the next case's empty-calls check starts from nothing.
    connect->calls.clear();
  }
}

// Closing the window must drop the wrapper's entry and every event connection: the button's click,
// the window's Close and Activate, and the bars' update event. A click after the close must then
// reach no callback.
TEST_F(CommandBarsTest, ClosingTheWindowReleasesEveryConnectionAndTheSink) {
  CEventWrapper::Get().AdviseExplorer(explorer.get());
  ASSERT_EQ(CEventWrapper::Get().Count(), 1u);
  // Held by its own pointer, so the button outlives the close and can still be clicked afterwards.
  auto button = explorer->commandBars->bars.at(0)->controls->buttons.at(0);
  EXPECT_EQ(button->Events().Count(), 1u);
  EXPECT_EQ(explorer->Events().Count(), 2u);  // Close and Activate

  LogCapture log;
  explorer->FireClose();
  EXPECT_EQ(CEventWrapper::Get().Count(), 0u);
  EXPECT_EQ(button->Events().Count(), 0u);
  EXPECT_EQ(explorer->Events().Count(), 0u);
  EXPECT_EQ(explorer->commandBars->Events().Count(), 0u);
  EXPECT_TRUE(log.Has("CExplorerEventSink::OnCloseExplorer"));
  // Only the start of the line is pinned; what follows the arrow is not checked.
  EXPECT_TRUE(log.Has("CEventWrapper::UnAdviseExplorer->"));
  button->Click();
  EXPECT_TRUE(connect->calls.empty());
}

}  // namespace
