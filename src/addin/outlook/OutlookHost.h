#pragma once
// The mail client as the add-in sees it: the part of the Outlook object model
// and of the Office extensibility interfaces that the add-in calls or answers,
// under their published names and identifiers.
//
// The add-in's logic talks to the mail client only through these interfaces,
// taking hold of an object with OutlookObject (OutlookLateBound.h). On Windows
// the real objects are reached by late binding behind them; elsewhere a host
// (the mail-client stand-in, tests) implements them. The Office interfaces
// (_IDTExtensibility2, IRibbonExtensibility, IRibbonUI, IRibbonControl) keep
// their published method order; the Outlook item interfaces declare only the
// members the add-in reads, as property accessors of the dual interfaces.
// Every member returns an HRESULT; a failed read leaves the out value as it
// was initialised by the caller.

#include "ComBase.h"

// ---- Enumerations used by the add-in ----

enum OlMeetingStatus : LONG {
  olNonMeeting = 0,
  olMeeting = 1,
  olMeetingReceived = 3,
  olMeetingCanceled = 5,
  olMeetingReceivedAndCanceled = 7,
};

enum OlRecurrenceState : LONG {
  olApptNotRecurring = 0,
  olApptMaster = 1,
  olApptOccurrence = 2,
  olApptException = 3,
};

enum OlResponseStatus : LONG {
  olResponseNone = 0,
  olResponseOrganized = 1,
  olResponseTentative = 2,
  olResponseAccepted = 3,
  olResponseDeclined = 4,
  olResponseNotResponded = 5,
};

enum OlDefaultFolders : LONG {
  olFolderDeletedItems = 3,
  olFolderCalendar = 9,
};

enum ext_ConnectMode : LONG {
  ext_cm_AfterStartup = 0,
  ext_cm_Startup = 1,
  ext_cm_External = 2,
  ext_cm_CommandLine = 3,
};

enum ext_DisconnectMode : LONG {
  ext_dm_HostShutdown = 0,
  ext_dm_UserClosed = 1,
};

enum MsoBarPosition : LONG { msoBarTop = 1 };
enum MsoControlType : LONG { msoControlButton = 1 };
enum MsoButtonStyle : LONG { msoButtonIconAndCaption = 3 };

// ---- Office add-in interfaces (called by the host into the add-in) ----

struct _IDTExtensibility2 : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE OnConnection(IDispatch* Application, ext_ConnectMode ConnectMode,
                                                 IDispatch* AddInInst, SAFEARRAY** custom) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDisconnection(ext_DisconnectMode RemoveMode, SAFEARRAY** custom) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnAddInsUpdate(SAFEARRAY** custom) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnStartupComplete(SAFEARRAY** custom) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnBeginShutdown(SAFEARRAY** custom) = 0;

 protected:
  ~_IDTExtensibility2() = default;
};
VELO_DEFINE_IID(_IDTExtensibility2, 0xB65AD801, 0xABAF, 0x11D0, 0xBB, 0x8B, 0x00, 0xA0, 0xC9, 0x0F, 0x27, 0x44)

struct IRibbonExtensibility : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE GetCustomUI(BSTR RibbonID, BSTR* RibbonXml) = 0;

 protected:
  ~IRibbonExtensibility() = default;
};
VELO_DEFINE_IID(IRibbonExtensibility, 0x000C0396, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// The ribbon (handed to the add-in's onLoad callback).
struct IRibbonUI : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE Invalidate() = 0;
  virtual HRESULT STDMETHODCALLTYPE InvalidateControl(BSTR ControlID) = 0;

 protected:
  ~IRibbonUI() = default;
};
VELO_DEFINE_IID(IRibbonUI, 0x000C03A7, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// The control a ribbon callback is made for; the add-in uses its identity only.
struct IRibbonControl : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Id(BSTR* Id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Context(IDispatch** Context) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Tag(BSTR* Tag) = 0;

 protected:
  ~IRibbonControl() = default;
};
VELO_DEFINE_IID(IRibbonControl, 0x000C0395, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// ---- Outlook object model: the members the add-in reads ----

struct _Explorer;
struct _Explorers;
struct _Inspectors;
struct _NameSpace;
struct MAPIFolder;
struct _Items;
struct _AppointmentItem;
struct RecurrencePattern;
struct _CommandBars;
struct CommandBar;
struct CommandBarControls;
struct CommandBarControl;

struct _Application : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Explorers(_Explorers** Explorers) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Inspectors(_Inspectors** Inspectors) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Version(BSTR* Version) = 0;
  virtual HRESULT STDMETHODCALLTYPE ActiveExplorer(_Explorer** ActiveExplorer) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNamespace(BSTR Type, _NameSpace** NameSpace) = 0;

 protected:
  ~_Application() = default;
};
VELO_DEFINE_IID(_Application, 0x00063001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct _NameSpace : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE GetDefaultFolder(OlDefaultFolders FolderType, MAPIFolder** Folder) = 0;

 protected:
  ~_NameSpace() = default;
};
VELO_DEFINE_IID(_NameSpace, 0x00063002, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct MAPIFolder : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Items(_Items** Items) = 0;

 protected:
  ~MAPIFolder() = default;
};
VELO_DEFINE_IID(MAPIFolder, 0x00063006, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct _Items : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* Count) = 0;
  // 1-based index.
  virtual HRESULT STDMETHODCALLTYPE Item(VARIANT Index, IDispatch** Item) = 0;

 protected:
  ~_Items() = default;
};
VELO_DEFINE_IID(_Items, 0x00063041, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct _Explorers : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* Count) = 0;

 protected:
  ~_Explorers() = default;
};
VELO_DEFINE_IID(_Explorers, 0x0006300A, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct _Inspectors : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* Count) = 0;

 protected:
  ~_Inspectors() = default;
};
VELO_DEFINE_IID(_Inspectors, 0x00063008, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// Outlook 2007's main window: its command bars hold the legacy buttons.
struct _Explorer : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_CommandBars(_CommandBars** CommandBars) = 0;

 protected:
  ~_Explorer() = default;
};
VELO_DEFINE_IID(_Explorer, 0x00063003, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// An item window.
struct _Inspector : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_CurrentItem(IDispatch** CurrentItem) = 0;

 protected:
  ~_Inspector() = default;
};
VELO_DEFINE_IID(_Inspector, 0x00063005, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct _AppointmentItem : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_MeetingStatus(OlMeetingStatus* MeetingStatus) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsRecurring(VARIANT_BOOL* IsRecurring) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RecurrenceState(OlRecurrenceState* RecurrenceState) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRecurrencePattern(RecurrencePattern** RecurrencPattern) = 0;
  // Hexadecimal text of the binary global object id.
  virtual HRESULT STDMETHODCALLTYPE get_GlobalAppointmentID(BSTR* GlobalAppointmentID) = 0;
  // Local wall-clock time.
  virtual HRESULT STDMETHODCALLTYPE get_Start(DATE* Start) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ResponseStatus(OlResponseStatus* ResponseStatus) = 0;

 protected:
  ~_AppointmentItem() = default;
};
VELO_DEFINE_IID(_AppointmentItem, 0x00063033, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// An invitation in the mail list.
struct _MeetingItem : IDispatch {
  // With AddToCalendar true the appointment is added to the calendar first.
  virtual HRESULT STDMETHODCALLTYPE GetAssociatedAppointment(VARIANT_BOOL AddToCalendar,
                                                             _AppointmentItem** AppointmentItem) = 0;

 protected:
  ~_MeetingItem() = default;
};
VELO_DEFINE_IID(_MeetingItem, 0x00063062, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// A mail; the add-in only tells it apart from the other kinds.
struct _MailItem : IDispatch {
 protected:
  ~_MailItem() = default;
};
VELO_DEFINE_IID(_MailItem, 0x00063034, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct RecurrencePattern : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Occurrences(LONG* Occurrences) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NoEndDate(VARIANT_BOOL* NoEndDate) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PatternStartDate(DATE* PatternStartDate) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PatternEndDate(DATE* PatternEndDate) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_StartTime(DATE* StartTime) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EndTime(DATE* EndTime) = 0;

 protected:
  ~RecurrencePattern() = default;
};
VELO_DEFINE_IID(RecurrencePattern, 0x00063044, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// ---- Command bars (Outlook 2007's main window) ----

struct _CommandBars : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE Add(VARIANT Name, VARIANT Position, VARIANT MenuBar, VARIANT Temporary,
                                        CommandBar** ppcbNew) = 0;

 protected:
  ~_CommandBars() = default;
};
VELO_DEFINE_IID(_CommandBars, 0x000C0302, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct CommandBar : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Controls(CommandBarControls** ppcbcs) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Visible(VARIANT_BOOL pvarfVisible) = 0;

 protected:
  ~CommandBar() = default;
};
VELO_DEFINE_IID(CommandBar, 0x000C0304, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct CommandBarControls : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE Add(VARIANT Type, VARIANT Id, VARIANT Parameter, VARIANT Before,
                                        VARIANT Temporary, CommandBarControl** ppcbc) = 0;

 protected:
  ~CommandBarControls() = default;
};
VELO_DEFINE_IID(CommandBarControls, 0x000C0306, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct CommandBarControl : IDispatch {
  virtual HRESULT STDMETHODCALLTYPE put_Caption(BSTR pbstrCaption) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TooltipText(BSTR pbstrText) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Visible(VARIANT_BOOL pvarfVisible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL pvarfEnabled) = 0;

 protected:
  ~CommandBarControl() = default;
};
VELO_DEFINE_IID(CommandBarControl, 0x000C0308, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct _CommandBarButton : CommandBarControl {
  virtual HRESULT STDMETHODCALLTYPE put_Style(MsoButtonStyle pstyle) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Picture(IPictureDisp* ppdispPicture) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Mask(IPictureDisp* ppipicMask) = 0;

 protected:
  ~_CommandBarButton() = default;
};
VELO_DEFINE_IID(_CommandBarButton, 0x000C030E, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

// ---- Event interfaces (dispatch only: events arrive through Invoke) ----

struct ApplicationEvents : IDispatch {
 protected:
  ~ApplicationEvents() = default;
};
VELO_DEFINE_IID(ApplicationEvents, 0x0006304E, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct InspectorsEvents : IDispatch {
 protected:
  ~InspectorsEvents() = default;
};
VELO_DEFINE_IID(InspectorsEvents, 0x00063079, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct ItemsEvents : IDispatch {
 protected:
  ~ItemsEvents() = default;
};
VELO_DEFINE_IID(ItemsEvents, 0x00063077, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct ExplorerEvents : IDispatch {
 protected:
  ~ExplorerEvents() = default;
};
VELO_DEFINE_IID(ExplorerEvents, 0x0006304F, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct CommandBarsEvents : IDispatch {
 protected:
  ~CommandBarsEvents() = default;
};
VELO_DEFINE_IID(CommandBarsEvents, 0x000C0352, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46)

struct CommandBarButtonEvents : IDispatch {
 protected:
  ~CommandBarButtonEvents() = default;
};
VELO_DEFINE_IID(CommandBarButtonEvents, 0x000C0351, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                0x46)

// Event DISPIDs handled by the add-in.
inline constexpr DISPID DISPID_APPLICATIONEVENTS_ITEMSEND = 0xF002;    // (Item, Cancel by reference)
inline constexpr DISPID DISPID_INSPECTORSEVENTS_NEWINSPECTOR = 0xF001; // (Inspector)
inline constexpr DISPID DISPID_ITEMSEVENTS_ITEMCHANGE = 0xF002;        // (Item)
inline constexpr DISPID DISPID_EXPLOREREVENTS_ACTIVATE = 0xF001;       // ()
inline constexpr DISPID DISPID_EXPLOREREVENTS_CLOSE = 0xF008;          // ()
inline constexpr DISPID DISPID_COMMANDBARSEVENTS_ONUPDATE = 1;         // ()
inline constexpr DISPID DISPID_COMMANDBARBUTTONEVENTS_CLICK = 1;       // (Ctrl, CancelDefault by reference)
