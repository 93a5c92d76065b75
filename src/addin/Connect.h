#pragma once
// CConnect: the object the mail client creates when it loads the add-in. It
// answers the add-in interfaces (connection, ribbon document, the ribbon
// callbacks of ICallbackInterface), follows the mail client's item events,
// and is the platform's owner (told after each login).

#include <cstdint>
#include <memory>
#include <string>

#include "CallbackInterface.h"
#include "ComSupport.h"
#include "KernelObjects.h"
#include "MeetingController.h"
#include "OutlookHost.h"
#include "PluginsPlatform.h"

class CCOrraDialog;

class CConnect final : public ComObject<_IDTExtensibility2, IRibbonExtensibility, ICallbackInterface>,
                       public IPlatformInterface {
 public:
  CConnect();
  ~CConnect() override;

  // The one object of the process, or nullptr.
  static CConnect* Instance();

  // IDispatch of every dual interface: the ribbon callbacks by name.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                          DISPID* rgDispId) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                   DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                   UINT* puArgErr) override;

  // _IDTExtensibility2
  HRESULT STDMETHODCALLTYPE OnConnection(IDispatch* Application, ext_ConnectMode ConnectMode, IDispatch* AddInInst,
                                         SAFEARRAY** custom) override;
  HRESULT STDMETHODCALLTYPE OnDisconnection(ext_DisconnectMode RemoveMode, SAFEARRAY** custom) override;
  HRESULT STDMETHODCALLTYPE OnAddInsUpdate(SAFEARRAY** custom) override;
  HRESULT STDMETHODCALLTYPE OnStartupComplete(SAFEARRAY** custom) override;
  HRESULT STDMETHODCALLTYPE OnBeginShutdown(SAFEARRAY** custom) override;

  // IRibbonExtensibility
  HRESULT STDMETHODCALLTYPE GetCustomUI(BSTR RibbonID, BSTR* RibbonXml) override;

  // ICallbackInterface
  HRESULT STDMETHODCALLTYPE OnGetCreateConfImage(IDispatch* pRibbonCtrl, IPictureDisp** ppdispImage) override;
  HRESULT STDMETHODCALLTYPE OnCreateConf(IDispatch* pRibbonCtrl) override;
  HRESULT STDMETHODCALLTYPE OnChangeConf(IDispatch* pRibbonCtrl) override;
  HRESULT STDMETHODCALLTYPE onRibbonDlgBoxClk(IDispatch* pRibbonCtrl) override;
  HRESULT STDMETHODCALLTYPE OnRibbonLoad(IDispatch* pRibbonUI) override;
  HRESULT STDMETHODCALLTYPE OnChgConfGetEnabled(IDispatch* pRibbonUI, LONG* isEnable) override;
  HRESULT STDMETHODCALLTYPE OnGetVisible(IDispatch* ribbonCtrl, LONG* isVisible) override;

  // IPlatformInterface (login thread).
  void onAfterLogin(std::int32_t value) override;

  void refreshToolBar();
  void SignalUpdateService();

  // Item and inspector events.
  void OnNewInspector(IDispatch* inspector);
  void OnAppointmentItemChange(IDispatch* item);
  void OnAppItemSend(IDispatch* item, VARIANT_BOOL* cancel);

  bool IsConnected() const { return m_bConnected; }
  // The meeting operations behind the ribbon, with the state of the item
  // window opened last and the per-window button states.
  CMeetingController& Controller() { return *m_pController; }

 private:
  // The bodies of OnConnection and OnDisconnection.
  HRESULT Connection(IDispatch* Application);
  HRESULT Disconnection();
  void DisconnectAll();
  // Whether the button-state map holds a disabled record for the control.
  bool ButtonStateDisabled(IDispatch* control);

  bool m_bConnected = false;
  ComPtr<_Application> m_pApplication;
  ComPtr<_Explorers> m_pExplorers;
  ComPtr<_Explorer> m_pActiveExplorer;
  ComPtr<_Inspectors> m_pInspectors;
  ComPtr<_NameSpace> m_pNameSpace;
  ComPtr<_Items> m_pCalendarItems;
  ComPtr<_Items> m_pDeletedItems;
  std::unique_ptr<os::NamedEvent> m_pRestartEvent;
  std::unique_ptr<CMeetingController> m_pController;
  std::unique_ptr<CCOrraDialog> m_pReplyWindow;

  // Sinks 1, 2 and 4, and the deleted items' receiver (no event handled).
  EventSink m_appSink;
  EventSink m_inspectorsSink;
  EventSink m_calendarItemsSink;
  EventSink m_deletedItemsSink;
};
