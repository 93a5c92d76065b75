#pragma once
// The main window (explorer) of the mail client with the command bars of the
// 2007 generation: add-ins add temporary bars and buttons to it, and a click
// on a button fires its Click event to the add-in.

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

class SimCommandBarControls final : public DispatchFromTable<ComObject<CommandBarControls>> {
 public:
  std::vector<ComPtr<SimCommandBarButton>> buttons;
  HRESULT STDMETHODCALLTYPE Add(VARIANT Type, VARIANT Id, VARIANT Parameter, VARIANT Before, VARIANT Temporary,
                                CommandBarControl** ppcbc) override;
};

class SimCommandBar final : public DispatchFromTable<ComObject<CommandBar>> {
 public:
  std::string name;
  LONG position = 0;
  bool temporary = false, visible = false;
  ComPtr<SimCommandBarControls> controls = MakeComObject<SimCommandBarControls>();
  HRESULT STDMETHODCALLTYPE get_Controls(CommandBarControls** v) override;
  HRESULT STDMETHODCALLTYPE put_Visible(VARIANT_BOOL v) override;
};

class SimCommandBars final
    : public EventSource<DispatchFromTable<ComObject<_CommandBars, IConnectionPointContainer>>> {
 public:
  SimCommandBars() : EventSource(IID_CommandBarsEvents) {}
  std::vector<ComPtr<SimCommandBar>> bars;
  bool failAdd = false;
  HRESULT STDMETHODCALLTYPE Add(VARIANT Name, VARIANT Position, VARIANT MenuBar, VARIANT Temporary,
                                CommandBar** ppcbNew) override;
  // The button whose caption is `caption`, or the first one with `index`.
  SimCommandBarButton* FindButton(const std::string& caption) const;
};

class SimExplorer final : public EventSource<DispatchFromTable<ComObject<_Explorer, IConnectionPointContainer>>> {
 public:
  SimExplorer() : EventSource(IID_ExplorerEvents) {}
  ComPtr<SimCommandBars> commandBars = MakeComObject<SimCommandBars>();
  bool failCommandBars = false;
  HRESULT STDMETHODCALLTYPE get_CommandBars(_CommandBars** v) override;
  void FireActivate();
  void FireClose();
};

}  // namespace simoutlook
