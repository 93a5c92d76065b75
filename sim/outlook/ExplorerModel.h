#pragma once
// The main window (explorer) of the mail client with the command bars of the
// 2007 generation, in memory: add-ins add temporary bars and buttons to it,
// and a click on a button fires its Click event to the add-in. Each step an
// add-in takes can be made to fail (FailingReads names below), so that its
// handling of a failed step can be exercised.

#include <string>
#include <vector>

#include "ComSupport.h"
#include "OutlookModel.h"

namespace simoutlook {

class SimCommandBarButton final
    : public EventSource<DispatchFromTable<ComObject<_CommandBarButton, IConnectionPointContainer>>> {
 public:
  SimCommandBarButton() : EventSource(IID_CommandBarButtonEvents) {}
  std::string caption, tooltip;
  bool visible = false, enabled = false, temporary = false;
  MsoButtonStyle style = msoButtonIconAndCaption;
  ComPtr<IPictureDisp> picture, mask;

  HRESULT STDMETHODCALLTYPE put_Caption(BSTR v) override;
  HRESULT STDMETHODCALLTYPE put_TooltipText(BSTR v) override;
  HRESULT STDMETHODCALLTYPE put_Visible(VARIANT_BOOL v) override;
  HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL v) override;
  HRESULT STDMETHODCALLTYPE put_Style(MsoButtonStyle v) override;
  HRESULT STDMETHODCALLTYPE put_Picture(IPictureDisp* v) override;
  HRESULT STDMETHODCALLTYPE put_Mask(IPictureDisp* v) override;
  // Fires Click (button, cancel flag); returns the cancel flag as left.
  bool Click();

 protected:
  bool QueryExtra(REFIID riid, void** ppv) override;
};

// Fails: "Add".
class SimCommandBarControls final : public DispatchFromTable<ComObject<CommandBarControls>>, public FailingReads {
 public:
  std::vector<ComPtr<SimCommandBarButton>> buttons;
  HRESULT STDMETHODCALLTYPE Add(VARIANT Type, VARIANT Id, VARIANT Parameter, VARIANT Before, VARIANT Temporary,
                                CommandBarControl** ppcbc) override;
};

// Fails: "Controls".
class SimCommandBar final : public DispatchFromTable<ComObject<CommandBar>>, public FailingReads {
 public:
  std::string name;
  LONG position = 0;
  bool temporary = false, visible = false;
  ComPtr<SimCommandBarControls> controls = MakeComObject<SimCommandBarControls>();
  HRESULT STDMETHODCALLTYPE get_Controls(CommandBarControls** v) override;
  HRESULT STDMETHODCALLTYPE put_Visible(VARIANT_BOOL v) override;
};

// Fails: "Add"; the bars it makes fail what `barFailures` names, and their
// controls what `controlsFailures` names.
class SimCommandBars final
    : public EventSource<DispatchFromTable<ComObject<_CommandBars, IConnectionPointContainer>>>,
      public FailingReads {
 public:
  SimCommandBars() : EventSource(IID_CommandBarsEvents) {}
  std::vector<ComPtr<SimCommandBar>> bars;
  std::vector<std::string> barFailures, controlsFailures;
  HRESULT STDMETHODCALLTYPE Add(VARIANT Name, VARIANT Position, VARIANT MenuBar, VARIANT Temporary,
                                CommandBar** ppcbNew) override;
  // The button whose caption is `caption`, or the first one with `index`.
  SimCommandBarButton* FindButton(const std::string& caption) const;
};

// Fails: "CommandBars".
class SimExplorer final : public EventSource<DispatchFromTable<ComObject<_Explorer, IConnectionPointContainer>>>,
                          public FailingReads {
 public:
  SimExplorer() : EventSource(IID_ExplorerEvents) {}
  ComPtr<SimCommandBars> commandBars = MakeComObject<SimCommandBars>();
  HRESULT STDMETHODCALLTYPE get_CommandBars(_CommandBars** v) override;
  void FireActivate();
  void FireClose();
};

}  // namespace simoutlook
