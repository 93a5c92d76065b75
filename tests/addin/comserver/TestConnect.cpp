// The class "Connect" of the test server library (Windows): the library's
// own entry points, module, class object, registration, resources and
// pictures around a small object in place of the add-in's, so that the
// server can be registered, activated by the system and unloaded in tests.
// On connection it takes hold of the application by late binding, follows
// its Inspectors' events and registers the reply window's class, as the
// add-in does.

#include "AddinPictures.h"
#include "CallbackInterface.h"
#include "ComSupport.h"
#include "OutlookHost.h"
#include "OutlookLateBound.h"
#include "VeloPluginsModule.h"
#include "Window.h"

namespace {

class CTestConnect final : public ComObject<_IDTExtensibility2, IRibbonExtensibility, ICallbackInterface> {
 public:
  CTestConnect() : m_inspectorsSink(IID_InspectorsEvents, [](DISPID, DISPPARAMS*) {}) { VeloPluginsModuleLock(); }
  ~CTestConnect() override { VeloPluginsModuleUnlock(); }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return CallbackGetIDsOfNames(names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO*, UINT* argErr) override {
    return CallbackInvoke(this, id, flags, params, result, argErr);
  }

  HRESULT STDMETHODCALLTYPE OnConnection(IDispatch* application, ext_ConnectMode, IDispatch*, SAFEARRAY**) override {
    if (!application) return E_POINTER;
    return ComBoundary([&] {
      m_application = OutlookObject<_Application>(application);
      if (!m_application) return S_OK;
      if (SUCCEEDED(m_application->get_Inspectors(m_inspectors.put())) && m_inspectors)
        m_inspectorsSink.Connect(m_inspectors.get());
      os::WindowSystem::Default().RegisterWindowClass("OutlookPlugin");
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE OnDisconnection(ext_DisconnectMode, SAFEARRAY**) override {
    m_inspectorsSink.Disconnect();
    m_inspectors = nullptr;
    m_application = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnAddInsUpdate(SAFEARRAY**) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnStartupComplete(SAFEARRAY**) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnBeginShutdown(SAFEARRAY**) override { return S_OK; }

  HRESULT STDMETHODCALLTYPE GetCustomUI(BSTR, BSTR* xml) override {
    if (!xml) return E_POINTER;
    *xml = ComBstr("<customUI/>").Detach();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE OnGetCreateConfImage(IDispatch*, IPictureDisp** picture) override {
    if (!picture) return E_POINTER;
    *picture = LoadAddinPicture(IDI_CREATE_CONF).Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnCreateConf(IDispatch*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnChangeConf(IDispatch*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE onRibbonDlgBoxClk(IDispatch*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnRibbonLoad(IDispatch*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnChgConfGetEnabled(IDispatch*, LONG* enabled) override {
    if (enabled) *enabled = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnGetVisible(IDispatch*, LONG* visible) override {
    if (visible) *visible = 1;
    return S_OK;
  }

 private:
  ComPtr<_Application> m_application;
  ComPtr<_Inspectors> m_inspectors;
  EventSink m_inspectorsSink;
};

}  // namespace

HRESULT CreateConnectObject(REFIID riid, void** ppv) {
  ComPtr<CTestConnect> object = MakeComObject<CTestConnect>();
  return object->QueryInterface(riid, ppv);
}
