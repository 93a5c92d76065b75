/*
 * Implements in memory the command-bar objects an add-in reaches from the explorer: CommandBars,
 * then Add a bar, then Controls, then Add a button. Each getter or Add hands back an AddRef'd
 * pointer to an object its parent also keeps in a list, so tests can inspect it later. Every such
 * call first asks Fails with its step name, so a configured failure returns E_FAIL with the out
 * pointer already null. Button setters only store values. Click and the explorer events go to
 * connected receivers through Events().Fire.
 */
#include "ExplorerModel.h"

namespace simoutlook {

namespace {

// Only a BSTR yields text; any other variant type gives an empty string.
std::string TextOf(const VARIANT& v) {
  return v.vt == VT_BSTR ? BstrToUtf8(v.bstrVal) : std::string();
}

// Accepts VT_BOOL or VT_I4; any other type, such as an omitted argument, gives `missing`.
bool BoolOf(const VARIANT& v, bool missing) {
  if (v.vt == VT_BOOL) return v.boolVal != VARIANT_FALSE;
  if (v.vt == VT_I4) return v.lVal != 0;
  return missing;
}

LONG LongOf(const VARIANT& v, LONG missing) { return v.vt == VT_I4 ? v.lVal : missing; }

}  // namespace

HRESULT SimCommandBarButton::put_Caption(BSTR v) {
  caption = BstrToUtf8(v);
  return S_OK;
}
HRESULT SimCommandBarButton::put_TooltipText(BSTR v) {
  tooltip = BstrToUtf8(v);
  return S_OK;
}
HRESULT SimCommandBarButton::put_Visible(VARIANT_BOOL v) {
  visible = v != VARIANT_FALSE;
  return S_OK;
}
HRESULT SimCommandBarButton::put_Enabled(VARIANT_BOOL v) {
  enabled = v != VARIANT_FALSE;
  return S_OK;
}
HRESULT SimCommandBarButton::put_Style(MsoButtonStyle v) {
  style = v;
  return S_OK;
}
HRESULT SimCommandBarButton::put_Picture(IPictureDisp* v) {
  picture = ComPtr<IPictureDisp>(v);
  return S_OK;
}
HRESULT SimCommandBarButton::put_Mask(IPictureDisp* v) {
  mask = ComPtr<IPictureDisp>(v);
  return S_OK;
}

// Adds CommandBarControl to the interfaces the button answers; other IIDs return false and are
// left to the base lookup.
bool SimCommandBarButton::QueryExtra(REFIID riid, void** ppv) {
  if (riid != IID_CommandBarControl) return false;
  *ppv = static_cast<CommandBarControl*>(this);
  return true;
}

// Receivers get the button as IDispatch and a by-reference cancel flag they may set. The return is
// true when one of them set it.
bool SimCommandBarButton::Click() {
  // Keep the button alive while receivers run: one may drop its bar.
  ComPtr<SimCommandBarButton> self(this);
  VARIANT_BOOL cancel = VARIANT_FALSE;
  std::vector<ComVariant> args = {ComVariant::Dispatch(static_cast<IDispatch*>(static_cast<_CommandBarButton*>(this))),
                                  ComVariant::BoolRef(&cancel)};
  Events().Fire(DISPID_COMMANDBARBUTTONEVENTS_CLICK, args);
  return cancel != VARIANT_FALSE;
}

// Only buttons are made. A Type that is not VT_I4 defaults to a button, and any other control type
// is E_INVALIDARG. Id, Parameter and Before are ignored.
HRESULT SimCommandBarControls::Add(VARIANT Type, VARIANT, VARIANT, VARIANT, VARIANT Temporary,
                                   CommandBarControl** ppcbc) {
  if (!ppcbc) return E_POINTER;
  *ppcbc = nullptr;
  if (Fails("Add")) return E_FAIL;
  if (LongOf(Type, msoControlButton) != msoControlButton) return E_INVALIDARG;
  auto button = MakeComObject<SimCommandBarButton>();
  button->temporary = BoolOf(Temporary, false);
  buttons.push_back(button);
  *ppcbc = static_cast<CommandBarControl*>(button.get());
  (*ppcbc)->AddRef();
  return S_OK;
}

HRESULT SimCommandBar::get_Controls(CommandBarControls** v) {
  if (!v) return E_POINTER;
  *v = nullptr;
  if (Fails("Controls")) return E_FAIL;
  *v = controls.get();
  (*v)->AddRef();
  return S_OK;
}

HRESULT SimCommandBar::put_Visible(VARIANT_BOOL v) {
  visible = v != VARIANT_FALSE;
  return S_OK;
}

HRESULT SimCommandBars::Add(VARIANT Name, VARIANT Position, VARIANT, VARIANT Temporary, CommandBar** ppcbNew) {
  if (!ppcbNew) return E_POINTER;
  *ppcbNew = nullptr;
  if (Fails("Add")) return E_FAIL;
  auto bar = MakeComObject<SimCommandBar>();
  // The failure names are copied when the bar is made, so changing the lists later leaves existing
  // bars unchanged.
  for (const std::string& name : barFailures) bar->Fail(name);
  for (const std::string& name : controlsFailures) bar->controls->Fail(name);
  bar->name = TextOf(Name);
  // A Position that is not VT_I4 becomes 0.
  bar->position = LongOf(Position, 0);
  bar->temporary = BoolOf(Temporary, false);
  bars.push_back(bar);
  *ppcbNew = bar.get();
  (*ppcbNew)->AddRef();
  return S_OK;
}

// Searches bars and then buttons in creation order and returns the first exact caption match, or
// nullptr.
SimCommandBarButton* SimCommandBars::FindButton(const std::string& caption) const {
  for (const auto& bar : bars)
    for (const auto& button : bar->controls->buttons)
      if (button->caption == caption) return button.get();
  return nullptr;
}

HRESULT SimExplorer::get_CommandBars(_CommandBars** v) {
  if (!v) return E_POINTER;
  *v = nullptr;
  if (Fails("CommandBars")) return E_FAIL;
  *v = commandBars.get();
  (*v)->AddRef();
  return S_OK;
}

// Activate carries no arguments.
void SimExplorer::FireActivate() {
  std::vector<ComVariant> args;
  Events().Fire(DISPID_EXPLOREREVENTS_ACTIVATE, args);
}

void SimExplorer::FireClose() {
  // Keeps the explorer alive while Close receivers run, since one may release the last reference.
  ComPtr<SimExplorer> self(this);
  std::vector<ComVariant> args;
  Events().Fire(DISPID_EXPLOREREVENTS_CLOSE, args);
}

}  // namespace simoutlook
