/*
 * Plays a JSON scenario against the add-ins registered to load at startup, standing in for the
 * mail client. Run loads the scenario and builds its items, sets the version from the registry,
 * creates the main-window state, loads and connects each add-in, asks the ribbon callbacks what
 * each window shows and then runs the steps one by one, rechecking invalidated ribbons and
 * optionally redrawing a Qt view after each. Sessions (one per loaded add-in) and window states
 * share control state through keys of (session index, tab, control id). Every failure goes through
 * Fail into the report and the exit code.
 */
#include "SimOutlookHost.h"

#include <QApplication>
#include <QEventLoop>
#include <QFrame>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "Registry.h"
#include "Text.h"

namespace simoutlook {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changes of the wall clock do not distort timings.
double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reports and "connect" expectations compare this exact form, e.g. S_OK gives "0x00000000".
std::string HrText(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

// The ribbon a window of this kind loads, as GetCustomUI's ribbon id names it.
const char* RibbonIdOfTab(const std::string& tab) {
  // Any tab other than these two maps to the main-window ribbon.
  if (tab == "TabAppointment") return "Microsoft.Outlook.Appointment";
  if (tab == "TabReadMessage") return "Microsoft.Outlook.Mail.Read";
  return "Microsoft.Outlook.Explorer";
}

// Explorer tabs, in the order the main window shows them.
const char* const kExplorerTabs[] = {"TabMail", "TabCalendar", "TabCalendarTableView"};

// Accepts exactly three fields (the time is then midnight) or six; four or five fail. Text after
// the sixth field is ignored, and a result of 0 from MakeDate counts as bad.
bool ParseDateText(const std::string& text, DATE& out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  const int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  if (n != 3 && n != 6) return false;
  out = MakeDate(y, mo, d, h, mi, s);
  return out != 0;
}

// An integer is cast without a range check; a string must be one of the names, which are
// case-sensitive; any other JSON type fails.
template <class E>
bool EnumFrom(const Json::Value& v, const std::map<std::string, E>& names, E& out) {
  if (v.isInt()) {
    out = static_cast<E>(v.asInt());
    return true;
  }
  if (!v.isString()) return false;
  auto it = names.find(v.asString());
  if (it == names.end()) return false;
  out = it->second;
  return true;
}

const std::map<std::string, OlMeetingStatus> kMeetingStatus = {
    {"nonmeeting", olNonMeeting}, {"meeting", olMeeting}, {"received", olMeetingReceived},
    {"canceled", olMeetingCanceled}, {"receivedCanceled", olMeetingReceivedAndCanceled}};
const std::map<std::string, OlResponseStatus> kResponseStatus = {
    {"none", olResponseNone},           {"organized", olResponseOrganized}, {"tentative", olResponseTentative},
    {"accepted", olResponseAccepted},   {"declined", olResponseDeclined},   {"notResponded", olResponseNotResponded}};
const std::map<std::string, OlRecurrenceState> kRecurrenceState = {
    {"none", olApptNotRecurring}, {"master", olApptMaster}, {"occurrence", olApptOccurrence},
    {"exception", olApptException}};

// A picture an add-in hands over: its "Handle" is the address of 32-bit
// ARGB pixels in this process, "Width"/"Height" in HIMETRIC (2540 per inch at
// 96 pixels per inch). Anything else gives a null image.
QImage ImageOf(IDispatch* picture) {
  if (!picture) return {};
  ComVariant handle, width, height;
  if (FAILED(DispatchCall(picture, "Handle", DISPATCH_PROPERTYGET, {}, handle.get())) ||
      FAILED(DispatchCall(picture, "Width", DISPATCH_PROPERTYGET, {}, width.get())) ||
      FAILED(DispatchCall(picture, "Height", DISPATCH_PROPERTYGET, {}, height.get())))
    return {};
  if (handle.vt() != VT_I8 || width.vt() != VT_I4 || height.vt() != VT_I4) return {};
  // HIMETRIC to pixels, rounded to nearest: a width of 846 gives (81216 + 1270) / 2540 = 32.
  const int w = (width.get()->lVal * 96 + 1270) / 2540;
  const int h = (height.get()->lVal * 96 + 1270) / 2540;
  const auto* pixels = reinterpret_cast<const uchar*>(static_cast<std::uintptr_t>(handle.get()->llVal));
  // Sizes above 256 pixels, sizes of 0 or less, or a null handle give a null image.
  if (!pixels || w <= 0 || h <= 0 || w > 256 || h > 256) return {};
  // copy() makes the image own its pixels, so it stays valid after the add-in releases the
  // picture.
  return QImage(pixels, w, h, w * 4, QImage::Format_ARGB32).copy();
}

// A short fingerprint of an image, so that scenarios and tests can tell two
// images apart without reading pixels.
std::string Fingerprint(const QImage& image) {
  // A null image gives "", so an expectation of "" matches a control without a picture. Otherwise
  // the pixels are hashed row by row and the result reads like "32x32-" followed by 8 hex digits.
  if (image.isNull()) return "";
  std::uint32_t h = 2166136261u;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      h ^= image.pixel(x, y);
      h *= 16777619u;
    }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%dx%d-%08x", image.width(), image.height(), h);
  return buf;
}

}  // namespace

// One window of the mail client and what its ribbon shows of each add-in.
struct SimOutlookHost::WindowState {
  std::string name;  // "explorer" or the item's name
  std::string tab;   // the tab whose group is shown (explorer: every explorer tab)
  // What each control's Context gives the add-in: the main window or the item's inspector.
  ComPtr<IDispatch> context;
  ComPtr<SimInspector> inspector;
  // The last answers of the get-callbacks; a control absent from controls was never queried or
  // clicked and is not drawn.
  struct ControlState {
    ComPtr<SimRibbonControl> object;  // the identity the add-in sees, stable per window
    bool enabled = true, visible = true;
    std::string label, screentip, image;
    QImage picture;
  };
  // (add-in index, tab, control id) -> state
  std::map<std::tuple<std::size_t, std::string, std::string>, ControlState> controls;
  // Only groups queried here are drawn; a missing entry counts as hidden.
  std::map<std::tuple<std::size_t, std::string, std::string>, bool> groupVisible;
};

struct SimOutlookHost::Session {
  // Position in m_sessions, part of every key in the window maps.
  std::size_t index = 0;
  AddinKey key;
  std::string clsid, path;
  std::unique_ptr<LoadedAddin> addin;
  // E_FAIL until OnConnection has run, so an add-in never connected does not report success.
  HRESULT connectHr = E_FAIL;
  double connectMs = 0, disconnectMs = 0;
  bool connected = false;
  CustomUi ui;
  // Set after the first GetCustomUI, even a failed one, so the document is asked for once per
  // session; later ribbon ids reuse it.
  bool uiLoaded = false;
  std::map<std::string, ComPtr<SimRibbonUI>> ribbons;  // ribbon id -> the ribbon handed to onLoad
  // Per ribbon id, the invalidation count last acted on.
  std::map<std::string, int> seenInvalidations;
  // The add-in's report entry, appended after disconnection.
  Json::Value record;
};

SimOutlookHost::SimOutlookHost(HostOptions options) : m_options(std::move(options)) {}

SimOutlookHost::~SimOutlookHost() {
  // The view and window states go first; the windows hold the control objects handed to the
  // add-ins.
  m_view.reset();
  m_windows.clear();
  // Add-ins are released before the mail client's objects.
  m_sessions.clear();
  // Pictures kept past the add-ins' release go last, with the command bars.
  m_keptPictures.clear();
}

// Relative paths are taken from the scenario file's folder: with scenario "runs/a.json", "out.txt"
// becomes "runs/out.txt". Empty and absolute paths, or a scenario path without a slash, leave the
// path as it is.
std::string SimOutlookHost::Resolve(const std::string& path) const {
  if (path.empty() || path.front() == '/') return path;
  const auto slash = m_options.scenarioPath.find_last_of('/');
  return slash == std::string::npos ? path : m_options.scenarioPath.substr(0, slash + 1) + path;
}

// Each call adds one to m_failures, which makes Run return 1.
void SimOutlookHost::Fail(Json::Value& record, const std::string& why) {
  ++m_failures;
  record["ok"] = false;
  record["error"] = why;
  std::fprintf(stderr, "OUTLOOK.exe: %s\n", why.c_str());
}

bool SimOutlookHost::LoadScenario(std::string& error) {
  // Without a scenario file the defaults apply: a main window, no items and no steps.
  if (m_options.scenarioPath.empty()) {
    m_scenario = Json::Value(Json::objectValue);
  } else {
    std::ifstream in(m_options.scenarioPath, std::ios::binary);
    if (!in) {
      error = "cannot read scenario " + m_options.scenarioPath;
      return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    Json::Reader reader;
    if (!reader.parse(text.str(), m_scenario) || !m_scenario.isObject()) {
      error = "scenario is not a JSON object: " + reader.getFormattedErrorMessages();
      return false;
    }
  }
  if (m_scenario.isMember("steps") && !m_scenario["steps"].isArray()) {
    error = "\"steps\" must be an array";
    return false;
  }
  m_bFreeUnusedLibraries = m_scenario.get("freeUnusedLibraries", false).asBool();
  m_bKeepImages = m_scenario.get("keepImages", false).asBool();
  m_app = MakeComObject<SimApplication>();
  // Without a main window, the Explorers count drops to 0 and ActiveExplorer stays null.
  const bool withExplorer = m_scenario.get("explorer", true).asBool();
  if (withExplorer) {
    m_explorer = MakeComObject<SimExplorer>();
    m_app->activeExplorer = ComPtr<_Explorer>(m_explorer.get());
    if (m_scenario.get("failCommandBars", false).asBool()) m_explorer->Fail("CommandBars");
  } else {
    m_app->explorers->count = 0;
  }
  // These names fail reads on the application only; items carry their own list.
  for (const Json::Value& name : m_scenario["failReads"]) m_app->Fail(name.asString());
  return BuildItems(m_scenario["items"], error);
}

bool SimOutlookHost::BuildItems(const Json::Value& items, std::string& error) {
  if (items.isNull()) return true;
  if (!items.isArray()) {
    error = "\"items\" must be an array";
    return false;
  }
  // A reference to the calendar's item list, shared with every invitation built below.
  auto calendar = m_app->session->calendar->items;
  // Appointments first: invitations refer to them.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Json::Value& item : items) {
      const std::string kind = item.get("kind", "appointment").asString();
      const std::string name = item.get("name", "").asString();
      if (name.empty()) {
        error = "every item needs a \"name\"";
        return false;
      }
      // Each item is built in one pass only; an unknown kind reaches the final else in pass 1.
      if ((kind == "appointment") != (pass == 0)) continue;
      // m_items spans all kinds, so an appointment and a mail cannot share a name.
      if (m_items.count(name)) {
        error = "item name used twice: " + name;
        return false;
      }
      if (kind == "appointment") {
        auto a = MakeComObject<SimAppointment>();
        a->subject = item.get("subject", name).asString();
        if (item.isMember("uid")) a->globalAppointmentId = GlobalAppointmentIdFromUid(item["uid"].asString());
        // A given globalAppointmentId wins over one built from uid.
        if (item.isMember("globalAppointmentId")) a->globalAppointmentId = item["globalAppointmentId"].asString();
        if (item.isMember("start") && !ParseDateText(item["start"].asString(), a->start)) {
          error = name + ": bad start (\"YYYY-MM-DD hh:mm:ss\")";
          return false;
        }
        if (item.isMember("meetingStatus") && !EnumFrom(item["meetingStatus"], kMeetingStatus, a->meetingStatus)) {
          error = name + ": bad meetingStatus";
          return false;
        }
        if (item.isMember("responseStatus") &&
            !EnumFrom(item["responseStatus"], kResponseStatus, a->responseStatus)) {
          error = name + ": bad responseStatus";
          return false;
        }
        if (item.isMember("recurrenceState") &&
            !EnumFrom(item["recurrenceState"], kRecurrenceState, a->recurrenceState)) {
          error = name + ": bad recurrenceState";
          return false;
        }
        // Defaults to whether recurrenceState, parsed above, is anything but "none"; an explicit
        // "recurring" may contradict it.
        a->isRecurring = item.get("recurring", a->recurrenceState != olApptNotRecurring).asBool();
        if (item.isMember("pattern")) {
          const Json::Value& p = item["pattern"];
          a->pattern = MakeComObject<SimRecurrencePattern>();
          a->pattern->occurrences = p.get("occurrences", 0).asInt();
          a->pattern->noEndDate = p.get("noEndDate", false).asBool();
          const struct {
            const char* key;
            DATE* out;
          } dates[] = {{"patternStart", &a->pattern->patternStartDate},
                       {"patternEnd", &a->pattern->patternEndDate},
                       {"startTime", &a->pattern->startTime},
                       {"endTime", &a->pattern->endTime}};
          for (const auto& d : dates)
            if (p.isMember(d.key) && !ParseDateText(p[d.key].asString(), *d.out)) {
              error = name + ": bad pattern date " + d.key;
              return false;
            }
        }
        for (const Json::Value& read : item["failReads"]) a->Fail(read.asString());
        // inCalendar defaults to true; false leaves the appointment for an invitation to add.
        if (item.get("inCalendar", true).asBool()) calendar->items.push_back(ComPtr<IDispatch>(a.get()));
        m_appointments[name] = a;
        m_items[name] = ComPtr<IDispatch>(static_cast<IDispatch*>(a.get()));
      } else if (kind == "meeting") {
        auto m = MakeComObject<SimMeetingItem>();
        const std::string of = item.get("appointment", "").asString();
        auto it = m_appointments.find(of);
        if (it == m_appointments.end()) {
          error = name + ": \"appointment\" must name an appointment item";
          return false;
        }
        m->appointment = it->second;
        m->calendar = calendar;
        // The invitation's name also maps to its appointment, so answer steps can name either.
        m_appointments[name] = it->second;
        m_items[name] = ComPtr<IDispatch>(static_cast<IDispatch*>(m.get()));
      } else if (kind == "mail") {
        auto m = MakeComObject<SimMailItem>();
        m->subject = item.get("subject", name).asString();
        m_items[name] = ComPtr<IDispatch>(static_cast<IDispatch*>(m.get()));
      } else {
        error = name + ": unknown kind " + kind;
        return false;
      }
    }
  }
  return true;
}

// A scenario may play a given version: the mail client's installation keeps
// it as "Outlook.Application\CurVer" in the class root.
void SimOutlookHost::ApplyVersion() {
  // A null "version" removes the CurVer key and a number writes "Outlook.Application.<n>". The
  // version is then read back from whatever the key holds: "Outlook.Application.16" gives 16, a
  // missing key or text without a dot gives 0, and it gates the ribbon in LoadRibbon and
  // QueryWindow.
  auto& registry = os::Registry::Default();
  if (m_scenario.isMember("version")) {
    const Json::Value& v = m_scenario["version"];
    if (v.isNull()) {
      registry.DeleteTree(os::Hive::ClassesRoot, "Outlook.Application\\CurVer");
    } else if (auto key = registry.CreateKey(os::Hive::ClassesRoot, "Outlook.Application\\CurVer")) {
      key->SetString("", "Outlook.Application." + std::to_string(v.asInt()));
    }
  }
  std::string curVer;
  if (auto key = registry.OpenKey(os::Hive::ClassesRoot, "Outlook.Application\\CurVer")) key->QueryString("", curVer);
  const auto dot = curVer.find_last_of('.');
  m_version = dot == std::string::npos ? 0 : std::atoi(curVer.c_str() + dot + 1);
  m_app->version = std::to_string(m_version) + ".0.0.0";
  m_report["version"] = m_version;
}

// Every scanned key gets a report entry; only keys that load at startup are resolved and loaded,
// and only loaded add-ins become sessions. The entries of skipped keys go into the report now,
// those of sessions at the end of Run.
void SimOutlookHost::LoadAddins() {
  auto& registry = os::Registry::Default();
  for (const AddinKey& key : ScanAddinKeys(registry)) {
    auto s = std::make_unique<Session>();
    // Taken before the push, so it equals the session's position.
    s->index = m_sessions.size();
    s->key = key;
    s->record["progId"] = key.progId;
    s->record["hive"] = key.hive == os::Hive::CurrentUser ? "HKCU" : "HKLM";
    s->record["loadBehavior"] = key.loadBehavior;
    s->record["friendlyName"] = key.friendlyName;
    s->record["description"] = key.description;
    if (key.loadBehavior != kLoadAtStartup) {
      s->record["loaded"] = false;
      m_report["addins"].append(s->record);
      continue;
    }
    std::string error;
    if (!ResolveInprocServer(registry, key.progId, s->clsid, s->path, &error)) {
      s->record["loaded"] = false;
      s->record["error"] = error;
      m_report["addins"].append(s->record);
      std::fprintf(stderr, "OUTLOOK.exe: add-in %s not loaded: %s\n", key.progId.c_str(), error.c_str());
      continue;
    }
    s->record["clsid"] = s->clsid;
    s->record["library"] = s->path;
    s->addin = LoadedAddin::Load(s->path, s->clsid, &error);
    if (!s->addin) {
      s->record["loaded"] = false;
      s->record["error"] = error;
      m_report["addins"].append(s->record);
      std::fprintf(stderr, "OUTLOOK.exe: add-in %s not loaded: %s\n", key.progId.c_str(), error.c_str());
      continue;
    }
    s->record["loaded"] = true;
    m_sessions.push_back(std::move(s));
  }
}

// Only exactly S_OK counts as connected; S_FALSE is a refusal too. A slow connection is flagged
// but the add-in is still used.
void SimOutlookHost::Connect(Session& s) {
  const auto start = Clock::now();
  s.connectHr = s.addin->Extensibility()->OnConnection(m_app.get(), ext_cm_Startup, nullptr, nullptr);
  s.connectMs = MsSince(start);
  s.connected = s.connectHr == S_OK;
  s.record["onConnection"] = HrText(s.connectHr);
  s.record["onConnectionMs"] = s.connectMs;
  if (s.connectMs > kSlowAddinMs) {
    s.record["slowConnection"] = true;
    std::fprintf(stderr, "OUTLOOK.exe: add-in %s took %.0f ms to connect (limit %.0f ms): it would be disabled\n",
                 s.key.progId.c_str(), s.connectMs, kSlowAddinMs);
  }
  if (!s.connected) {
    // The mail client gives up on an add-in that refuses the connection.
    std::fprintf(stderr, "OUTLOOK.exe: add-in %s refused the connection (%s)\n", s.key.progId.c_str(),
                 HrText(s.connectHr).c_str());
    return;
  }
  s.addin->Extensibility()->OnStartupComplete(nullptr);
  // The 2007 generation shows the ribbon in item windows only; later ones
  // in the main window too. Both ask for the document at the first need.
  if (m_version >= 14 && m_explorer) LoadRibbon(s, "Microsoft.Outlook.Explorer");
}

// Does nothing before the connection, without a ribbon extension or below version 12. The first
// call asks GetCustomUI with its ribbon id; each ribbon id then gets its own ribbon object and one
// onLoad call.
void SimOutlookHost::LoadRibbon(Session& s, const std::string& ribbonId) {
  if (!s.connected || !s.addin->Ribbon() || m_version < 12) return;
  if (!s.uiLoaded) {
    BSTR xml = nullptr;
    ComBstr id(ribbonId);
    const auto start = Clock::now();
    const HRESULT hr = s.addin->Ribbon()->GetCustomUI(id.get(), &xml);
    // Takes ownership of the returned text so it is freed on every path below.
    ComBstr owned = ComBstr::Attach(xml);
    s.record["getCustomUI"] = HrText(hr);
    s.record["getCustomUIMs"] = MsSince(start);
    s.uiLoaded = true;
    if (FAILED(hr)) return;
    s.record["customUI"] = owned.Utf8();
    s.ui = ParseCustomUi(owned.Utf8(), s.addin->Dispatch());
    Json::Value errors(Json::arrayValue);
    for (const std::string& e : s.ui.errors) errors.append(e);
    s.record["customUIErrors"] = errors;
    // Each parse error counts as a failure of the run.
    for (const std::string& e : s.ui.errors) {
      ++m_failures;
      std::fprintf(stderr, "OUTLOOK.exe: custom UI of %s: %s\n", s.key.progId.c_str(), e.c_str());
    }
  }
  // An unparsable document or an already loaded ribbon id stops here, so onLoad runs once per
  // ribbon id until Disconnect clears the ribbons.
  if (!s.ui.ok() || s.ribbons.count(ribbonId)) return;
  auto ribbon = MakeComObject<SimRibbonUI>();
  s.ribbons[ribbonId] = ribbon;
  s.seenInvalidations[ribbonId] = 0;
  if (!s.ui.onLoad.empty()) {
    const HRESULT hr = DispatchCall(s.addin->Dispatch(), s.ui.onLoad, DISPATCH_METHOD,
                                    {ComVariant::Dispatch(ribbon.get())}, nullptr);
    s.record["onLoad"][ribbonId] = HrText(hr);
  }
}

// Asks the add-in's get-callbacks for every control the window shows, as the
// mail client does when it draws the window's ribbon.
void SimOutlookHost::QueryWindow(Session& s, WindowState& w) {
  // Item windows query only their own tab, the main window all three explorer tabs in order.
  if (!s.connected || !s.ui.ok() || s.ui.tabs.empty()) return;
  std::vector<std::string> tabs;
  if (w.name == "explorer") {
    if (m_version < 14) return;  // the 2007 main window has no ribbon
    tabs.assign(std::begin(kExplorerTabs), std::end(kExplorerTabs));
  } else {
    tabs.push_back(w.tab);
  }
  IDispatch* addin = s.addin->Dispatch();
  // Answers a boolean get-callback: no callback, a failed call or a result other than VT_I4 or
  // VT_BOOL gives the fallback; a VT_I4 counts as true when nonzero.
  auto callLong = [&](const std::string& callback, IDispatch* control, bool fallback) {
    if (callback.empty()) return fallback;
    ComVariant result;
    if (FAILED(DispatchCall(addin, callback, DISPATCH_METHOD, {ComVariant::Dispatch(control)}, result.get())))
      return fallback;
    if (result.vt() == VT_I4) return result.get()->lVal != 0;
    if (result.vt() == VT_BOOL) return result.get()->boolVal != VARIANT_FALSE;
    return fallback;
  };
  for (const std::string& tabName : tabs) {
    const RibbonTab* tab = s.ui.Tab(tabName);
    if (!tab) continue;
    for (const RibbonGroup& g : tab->groups) {
      // Group objects are made anew on every query, unlike control objects.
      auto groupObject = MakeComObject<SimRibbonControl>(g.id, w.context);
      w.groupVisible[{s.index, tabName, g.id}] = callLong(g.Attr("getVisible"), groupObject.get(), true);
      for (const RibbonControl& c : g.controls) {
        auto& state = w.controls[{s.index, tabName, c.id}];
        // Made once per session, tab and id, so the add-in sees the same control object in every
        // callback for this window.
        if (!state.object) state.object = MakeComObject<SimRibbonControl>(c.id, w.context);
        IDispatch* control = state.object.get();
        state.label = c.Attr("label");
        state.screentip = c.Attr("screentip");
        // Static fallbacks: only the text "false" turns enabled or visible off; an absent
        // attribute leaves them on.
        state.enabled = callLong(c.Attr("getEnabled"), control, c.Attr("enabled") != "false");
        state.visible = callLong(c.Attr("getVisible"), control, c.Attr("visible") != "false");
        if (!c.Attr("getImage").empty()) {
          ComVariant picture;
          // The call's result is not checked: a failure leaves picture empty, giving a null image
          // and the fingerprint "". Without getImage the previous picture stays.
          DispatchCall(addin, c.Attr("getImage"), DISPATCH_METHOD, {ComVariant::Dispatch(control)}, picture.get());
          state.picture = picture.vt() == VT_DISPATCH ? ImageOf(picture.get()->pdispVal) : QImage();
          // keepImages holds the picture until the host is destroyed, after the add-ins are
          // released.
          if (m_bKeepImages && picture.vt() == VT_DISPATCH && picture.get()->pdispVal)
            m_keptPictures.push_back(ComPtr<IDispatch>(picture.get()->pdispVal));
          state.image = Fingerprint(state.picture);
        }
      }
    }
  }
}

// A session whose ribbons changed count since the last check has every window queried again, once
// however many calls were made: two Invalidate calls between steps move the count from 0 to 2,
// giving one re-query.
void SimOutlookHost::RefreshInvalidated() {
  for (auto& s : m_sessions) {
    bool dirty = false;
    for (auto& [id, ribbon] : s->ribbons) {
      if (ribbon->invalidations != s->seenInvalidations[id]) {
        s->seenInvalidations[id] = ribbon->invalidations;
        dirty = true;
      }
    }
    if (!dirty) continue;
    for (auto& w : m_windows) QueryWindow(*s, *w);
  }
}

// Only OnDisconnection is timed. The session's controls leave every window, so objects made after
// a reconnect are new; its ribbons are cleared too, while uiLoaded stays set, so a reconnected
// add-in gets onLoad again but no second GetCustomUI.
void SimOutlookHost::Disconnect(Session& s) {
  if (s.connected) {
    s.addin->Extensibility()->OnBeginShutdown(nullptr);
    const auto start = Clock::now();
    const HRESULT hr = s.addin->Extensibility()->OnDisconnection(ext_dm_HostShutdown, nullptr);
    s.disconnectMs = MsSince(start);
    s.record["onDisconnection"] = HrText(hr);
    s.record["onDisconnectionMs"] = s.disconnectMs;
    if (s.disconnectMs > kSlowAddinMs) {
      s.record["slowDisconnection"] = true;
      std::fprintf(stderr, "OUTLOOK.exe: add-in %s took %.0f ms to disconnect (limit %.0f ms)\n",
                   s.key.progId.c_str(), s.disconnectMs, kSlowAddinMs);
    }
    s.connected = false;
  }
  for (auto& w : m_windows) {
    for (auto it = w->controls.begin(); it != w->controls.end();) {
      if (std::get<0>(it->first) == s.index) it = w->controls.erase(it);
      else ++it;
    }
  }
  s.ribbons.clear();
  if (s.addin) {
    // Release's result is recorded; with freeUnusedLibraries set, Freed's answer is recorded too.
    s.record["dllCanUnloadNow"] = HrText(s.addin->Release(m_bFreeUnusedLibraries));
    if (m_bFreeUnusedLibraries) s.record["libraryFreed"] = s.addin->Freed();
  }
}

// Runs a local Qt event loop for ms milliseconds, so the add-ins' timers and posted messages run;
// a negative ms is treated as 0.
void SimOutlookHost::Pump(int ms) {
  QEventLoop loop;
  QTimer::singleShot(std::max(ms, 0), &loop, &QEventLoop::quit);
  loop.exec();
}

// Steps that act on an add-in use the first connected one in load order.
SimOutlookHost::Session* SimOutlookHost::FirstSession() {
  for (auto& s : m_sessions)
    if (s->connected) return s.get();
  return nullptr;
}

SimOutlookHost::WindowState* SimOutlookHost::Window(const std::string& name) {
  for (auto& w : m_windows)
    if (w->name == name) return w.get();
  return nullptr;
}

IDispatch* SimOutlookHost::Item(const std::string& name) const {
  auto it = m_items.find(name);
  return it == m_items.end() ? nullptr : it->second.get();
}

// Any item that answers _AppointmentItem gets the appointment tab; anything else, or an unknown
// name, gets the read-message tab.
std::string SimOutlookHost::TabOf(const std::string& windowName) const {
  IDispatch* item = Item(windowName);
  if (item && ComQuery<_AppointmentItem>(item)) return "TabAppointment";
  return "TabReadMessage";
}

bool SimOutlookHost::StepClick(const Json::Value& step, Json::Value& record) {
  Session* s = FirstSession();
  if (!s) {
    Fail(record, "no connected add-in to click");
    return false;
  }
  const std::string windowName = step.get("window", "explorer").asString();
  WindowState* w = Window(windowName);
  if (!w) {
    Fail(record, "no window " + windowName);
    return false;
  }
  const std::string id = step.get("control", "").asString();
  std::vector<std::string> tabs;
  if (windowName == "explorer") tabs.assign(std::begin(kExplorerTabs), std::end(kExplorerTabs));
  else tabs.push_back(w->tab);
  // The first tab of the window whose custom UI has the control wins.
  for (const std::string& tab : tabs) {
    const RibbonControl* c = s->ui.Control(tab, id);
    if (!c) continue;
    auto& state = w->controls[{s->index, tab, id}];
    // A control never queried is made here with the state defaults, enabled and visible, so it can
    // be clicked.
    if (!state.object) state.object = MakeComObject<SimRibbonControl>(id, w->context);
    if (!state.enabled || !state.visible) {
      // A control both disabled and hidden is reported as disabled.
      Fail(record, "control " + id + " is " + (state.enabled ? "hidden" : "disabled"));
      return false;
    }
    const std::string action = c->Attr("onAction");
    const HRESULT hr =
        DispatchCall(s->addin->Dispatch(), action, DISPATCH_METHOD, {ComVariant::Dispatch(state.object.get())});
    record["callback"] = action;
    record["hr"] = HrText(hr);
    if (FAILED(hr)) Fail(record, action + " failed " + HrText(hr));
    return SUCCEEDED(hr);
  }
  Fail(record, "no control " + id + " in window " + windowName);
  return false;
}

bool SimOutlookHost::StepExpect(const Json::Value& step, Json::Value& record) {
  // Checks the first loaded session, connected or not, against the text form of its OnConnection
  // result; a mismatch is recorded through Fail.
  if (step.isMember("connect")) {
    Session* s = m_sessions.empty() ? nullptr : m_sessions.front().get();
    const std::string got = s ? HrText(s->connectHr) : "none";
    record["got"] = got;
    if (got != step["connect"].asString()) Fail(record, "OnConnection gave " + got);
    return true;
  }
  Session* s = FirstSession();
  const std::string windowName = step.get("window", "explorer").asString();
  WindowState* w = Window(windowName);
  if (!s || !w) {
    Fail(record, "nothing to check: no add-in or no window " + windowName);
    return false;
  }
  const std::string id = step.get("control", "").asString();
  // The first matching entry in key order answers, whichever tab it sits on; only the properties
  // the step names are compared, and each mismatch counts separately.
  for (auto& [key, state] : w->controls) {
    if (std::get<0>(key) != s->index || std::get<2>(key) != id) continue;
    record["enabled"] = state.enabled;
    record["visible"] = state.visible;
    record["image"] = state.image;
    if (step.isMember("enabled") && step["enabled"].asBool() != state.enabled)
      Fail(record, id + " enabled is " + (state.enabled ? "true" : "false"));
    if (step.isMember("visible") && step["visible"].asBool() != state.visible)
      Fail(record, id + " visible is " + (state.visible ? "true" : "false"));
    if (step.isMember("image") && step["image"].asString() != state.image)
      Fail(record, id + " image is " + state.image);
    return true;
  }
  Fail(record, "control " + id + " not shown in window " + windowName);
  return false;
}

bool SimOutlookHost::StepAnswer(const Json::Value& step, OlResponseStatus status, Json::Value& record) {
  const std::string name = step.get("item", "").asString();
  // An invitation's name reaches its appointment here; a mail name fails.
  auto it = m_appointments.find(name);
  if (it == m_appointments.end()) {
    Fail(record, "no appointment " + name);
    return false;
  }
  SimAppointment& a = *it->second.get();
  // Answering a received invitation: the appointment stays a received meeting.
  if (a.meetingStatus == olNonMeeting || a.meetingStatus == olMeeting) a.meetingStatus = olMeetingReceived;
  a.responseStatus = status;
  auto calendar = m_app->session->calendar->items;
  // An answered appointment is put into the calendar if missing, before the change event fires.
  if (!calendar->Contains(&a)) calendar->items.push_back(ComPtr<IDispatch>(static_cast<IDispatch*>(&a)));
  // How long the add-ins kept the window thread in the change event.
  const auto start = Clock::now();
  calendar->FireItemChange(&a);
  record["itemChangeMs"] = MsSince(start);
  return true;
}

// Polls the file about every 20 ms, pumping events between reads so the add-ins can write it. Both
// conditions must hold on the same read; an empty one is ignored, and a missing file just keeps
// waiting. The file is read at least once even with a timeout of 0.
bool SimOutlookHost::StepWaitFile(const Json::Value& step, Json::Value& record) {
  const std::string path = Resolve(step.get("path", "").asString());
  const std::string contains = step.get("contains", "").asString();
  // "lacks": the file also must not hold this text (a queue file emptied).
  const std::string lacks = step.get("lacks", "").asString();
  const int timeout = step.get("timeout_ms", 15000).asInt();
  const auto start = Clock::now();
  while (true) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      if ((contains.empty() || text.str().find(contains) != std::string::npos) &&
          (lacks.empty() || text.str().find(lacks) == std::string::npos)) {
        record["waitedMs"] = MsSince(start);
        return true;
      }
    }
    if (MsSince(start) > timeout) break;
    Pump(20);
  }
  Fail(record, "timed out waiting for " + path + (contains.empty() ? "" : " to contain \"" + contains + "\""));
  return false;
}

bool SimOutlookHost::StepCommandBarClick(const Json::Value& step, Json::Value& record) {
  if (!m_explorer) {
    Fail(record, "no main window");
    return false;
  }
  const std::string caption = step.get("caption", "").asString();
  // index counts buttons zero-based across all bars in order and is used only without a caption;
  // the default -1 matches none. With bars of 2 and 3 buttons, index 3 is the second button of the
  // second bar. The loop does not stop, so with duplicate captions the last match wins.
  const int index = step.get("index", -1).asInt();
  SimCommandBarButton* button = nullptr;
  int n = 0;
  for (const auto& bar : m_explorer->commandBars->bars)
    for (const auto& b : bar->controls->buttons) {
      if ((!caption.empty() && b->caption == caption) || (caption.empty() && n == index)) button = b.get();
      ++n;
    }
  if (!button) {
    Fail(record, "no command-bar button " + (caption.empty() ? std::to_string(index) : caption));
    return false;
  }
  record["caption"] = button->caption;
  // Click's cancel result is not recorded.
  button->Click();
  return true;
}

bool SimOutlookHost::StepScreenshot(const Json::Value& step, Json::Value& record) {
  // Renders even when the view is not shown; adjustSize fits the view to its contents before the
  // grab.
  Render();
  const std::string path = Resolve(step.get("path", "outlook.png").asString());
  m_view->adjustSize();
  const QPixmap shot = m_view->grab();
  if (!shot.save(QString::fromStdString(path), "PNG")) {
    Fail(record, "cannot write " + path);
    return false;
  }
  record["path"] = path;
  return true;
}

namespace {
// "VeloPlugins64_user.dll, release Velo_1.0.0.46": the library's file name and
// the release named by the release file of its installation (the folder above
// the library's), when there is one.
std::string LibraryLine(const std::string& path, bool connected) {
  // The release is looked for in Config.xml in the folder above the library's: for
  // "/opt/x/bin/a.so" that is "/opt/x/Config.xml". A missing file, a missing closing quote or a
  // value of 64 characters or more adds no release.
  std::string line = "Add-in " + path.substr(path.find_last_of('/') + 1);
  std::string folder = path.substr(0, path.find_last_of('/'));
  folder = folder.substr(0, folder.find_last_of('/') + 1);
  std::ifstream in(folder + "Config.xml", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string marker = "<release version=\"";
  if (const auto at = text.find(marker); at != std::string::npos) {
    const auto begin = at + marker.size();
    const auto end = text.find('"', begin);
    if (end != std::string::npos && end - begin < 64) line += ", installed release " + text.substr(begin, end - begin);
  }
  return line + (connected ? ", connected" : ", not connected");
}
}  // namespace

// Draws the add-ins' groups as each window shows them.
void SimOutlookHost::Render() {
  if (!m_view) {
    m_view = std::make_unique<QWidget>();
    m_view->setWindowTitle("OUTLOOK");
    // Named selectors only: a sheet that matched every widget would reach the
    // add-ins' dialogs too, which take this window as their owner.
    m_view->setObjectName("outlookView");
    m_view->setStyleSheet("QWidget#outlookView { background: #f3f3f3; } QFrame#group { border: 1px solid #c8c8c8; }");
  }
  // The old layout and widgets are dropped and everything is built again from the current state;
  // deleteLater frees the widgets once control returns to the event loop.
  delete m_view->layout();
  for (QObject* child : m_view->children())
    if (child->isWidgetType()) static_cast<QWidget*>(child)->deleteLater();
  auto* rows = new QVBoxLayout;
  m_view->setLayout(rows);
  if (!m_status.empty()) {
    auto* status = new QLabel(QString::fromStdString(m_status));
    status->setStyleSheet("font-weight: bold; color: #1f4e79;");
    status->setWordWrap(true);
    rows->addWidget(status);
  }
  for (auto& w : m_windows) {
    for (auto& s : m_sessions) {
      if (!s->ui.ok()) continue;
      std::vector<std::string> tabs;
      if (w->name == "explorer") tabs.assign(std::begin(kExplorerTabs), std::end(kExplorerTabs));
      else tabs.push_back(w->tab);
      for (const std::string& tabName : tabs) {
        const RibbonTab* tab = s->ui.Tab(tabName);
        if (!tab) continue;
        for (const RibbonGroup& g : tab->groups) {
          auto vis = w->groupVisible.find({s->index, tabName, g.id});
          // Groups are drawn only when their last query said visible.
          if (vis == w->groupVisible.end() || !vis->second) continue;
          auto* frame = new QFrame;
          frame->setObjectName("group");
          auto* col = new QVBoxLayout(frame);
          auto* title = new QLabel(QString::fromStdString(w->name + " / " + tabName));
          title->setStyleSheet("color: #666; font-size: 9px;");
          col->addWidget(title);
          auto* line = new QHBoxLayout;
          for (const RibbonControl& c : g.controls) {
            auto st = w->controls.find({s->index, tabName, c.id});
            // Controls never queried are skipped like hidden ones.
            if (st == w->controls.end() || !st->second.visible) continue;
            auto* b = new QToolButton;
            // A launcher shows only a glyph with its screentip; other controls show label and
            // picture.
            if (c.launcher) {
              b->setText(QString::fromUtf8("\u2198"));
              b->setToolTip(QString::fromStdString(c.Attr("screentip")));
            } else {
              b->setText(QString::fromStdString(st->second.label));
              b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
              if (!st->second.picture.isNull()) b->setIcon(QIcon(QPixmap::fromImage(st->second.picture)));
              b->setIconSize(QSize(32, 32));
            }
            b->setEnabled(st->second.enabled);
            line->addWidget(b, 0, c.launcher ? Qt::AlignBottom : Qt::AlignTop);
          }
          col->addLayout(line);
          auto* label = new QLabel(QString::fromStdString(g.Attr("label")));
          label->setAlignment(Qt::AlignCenter);
          col->addWidget(label);
          rows->addWidget(frame);
        }
      }
    }
  }
  if (m_explorer) {
    for (const auto& bar : m_explorer->commandBars->bars) {
      if (!bar->visible) continue;
      auto* frame = new QFrame;
      frame->setObjectName("group");
      auto* line = new QHBoxLayout(frame);
      line->addWidget(new QLabel(QString::fromStdString(bar->name + ":")));
      for (const auto& b : bar->controls->buttons) {
        if (!b->visible) continue;
        auto* tb = new QToolButton;
        tb->setText(QString::fromStdString(b->caption));
        tb->setToolTip(QString::fromStdString(b->tooltip));
        tb->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        // Button pictures are read from the add-in's picture on every render.
        const QImage image = ImageOf(b->picture.get());
        if (!image.isNull()) tb->setIcon(QIcon(QPixmap::fromImage(image)));
        tb->setEnabled(b->enabled);
        line->addWidget(tb);
      }
      rows->addWidget(frame);
    }
  }
  for (auto& s : m_sessions) {
    // Which library answers, and the release its installation carries.
    auto* footer = new QLabel(QString::fromStdString(LibraryLine(s->path, s->connected)));
    footer->setStyleSheet("color: #555; font-size: 10px;");
    rows->addWidget(footer);
  }
  if (m_sessions.empty()) rows->addWidget(new QLabel("No add-in loaded"));
  rows->addStretch(1);
  m_view->setMinimumWidth(360);
  if (m_options.visible) m_view->show();
}

bool SimOutlookHost::RunStep(const Json::Value& step, Json::Value& record) {
  // Each step starts as ok and any Fail turns it false. Steps are chosen by their "do" text, and
  // an unknown one fails.
  const std::string what = step.get("do", "").asString();
  record["do"] = what;
  record["ok"] = true;
  if (what == "click") return StepClick(step, record);
  if (what == "expect") return StepExpect(step, record);
  if (what == "reconnect") {
    // The user turns the add-ins off and on again in the mail client's
    // add-in list: disconnected, released, made anew and connected, in this
    // process, with the same time limit as at start.
    for (auto& s : m_sessions) {
      // Sessions without a library are skipped; a library that fails to load again is recorded
      // and, left null, is skipped by later reconnects.
      if (!s->addin) continue;
      Disconnect(*s);
      std::string error;
      s->addin = LoadedAddin::Load(s->path, s->clsid, &error);
      if (!s->addin) {
        Fail(record, "add-in " + s->key.progId + " not loaded again: " + error);
        continue;
      }
      Connect(*s);
      record["onConnectionMs"] = s->connectMs;
      // Unlike at start, a slow reconnection counts as a failure.
      if (s->connectMs > kSlowAddinMs) Fail(record, "add-in " + s->key.progId + " was slow to connect again");
      // Only the main window is queried again; item windows wait for an invalidation.
      if (WindowState* w = Window("explorer")) QueryWindow(*s, *w);
    }
    return record["ok"].asBool();
  }
  if (what == "open") {
    const std::string name = step.get("item", "").asString();
    IDispatch* item = Item(name);
    if (!item) {
      Fail(record, "no item " + name);
      return false;
    }
    // A second window on the same item is refused.
    if (Window(name)) {
      Fail(record, "a window on " + name + " is open already");
      return false;
    }
    auto w = std::make_unique<WindowState>();
    w->name = name;
    w->tab = TabOf(name);
    // NewInspector fires before the ribbon is loaded and queried for this window.
    w->inspector = m_app->inspectors->Open(item);
    w->context = ComPtr<IDispatch>(static_cast<IDispatch*>(w->inspector.get()));
    // The reference stays valid after the move, since the unique_ptr's object does not move.
    WindowState& ref = *w;
    m_windows.push_back(std::move(w));
    for (auto& s : m_sessions) {
      LoadRibbon(*s, RibbonIdOfTab(ref.tab));
      QueryWindow(*s, ref);
    }
    return true;
  }
  if (what == "close") {
    const std::string name = step.get("item", "").asString();
    for (auto it = m_windows.begin(); it != m_windows.end(); ++it) {
      // The main window cannot be closed this way.
      if ((*it)->name != name || name == "explorer") continue;
      auto& open = m_app->inspectors->open;
      SimInspector* closing = (*it)->inspector.get();
      open.erase(std::remove_if(open.begin(), open.end(),
                                [closing](const ComPtr<SimInspector>& w) { return w.get() == closing; }),
                 open.end());
      // Erasing the window drops its control objects and the host's reference to the inspector.
      m_windows.erase(it);
      return true;
    }
    Fail(record, "no window on " + name);
    return false;
  }
  if (what == "accept") return StepAnswer(step, olResponseAccepted, record);
  if (what == "decline") return StepAnswer(step, olResponseDeclined, record);
  if (what == "tentative") return StepAnswer(step, olResponseTentative, record);
  if (what == "change" || what == "send") {
    const std::string name = step.get("item", "").asString();
    IDispatch* item = Item(name);
    if (!item) {
      Fail(record, "no item " + name);
      return false;
    }
    // change fires ItemChange on the calendar even for items outside it; send reports whether a
    // receiver cancelled.
    if (what == "change") m_app->session->calendar->items->FireItemChange(item);
    else record["cancelled"] = m_app->FireItemSend(item);
    return true;
  }
  if (what == "wait") {
    Pump(step.get("ms", 100).asInt());
    return true;
  }
  if (what == "status") {
    // Shown at the top of the view on the next render.
    m_status = step.get("text", "").asString();
    record["text"] = m_status;
    return true;
  }
  if (what == "wait_file") return StepWaitFile(step, record);
  if (what == "screenshot") return StepScreenshot(step, record);
  if (what == "commandbar_click") return StepCommandBarClick(step, record);
  if (what == "explorer_activate" || what == "explorer_close") {
    if (!m_explorer) {
      Fail(record, "no main window");
      return false;
    }
    if (what == "explorer_activate") m_explorer->FireActivate();
    else m_explorer->FireClose();
    return true;
  }
  Fail(record, "unknown step \"" + what + "\"");
  return false;
}

int SimOutlookHost::Run() {
  m_report = Json::Value(Json::objectValue);
  m_report["addins"] = Json::Value(Json::arrayValue);
  m_report["steps"] = Json::Value(Json::arrayValue);
  std::string error;
  if (!LoadScenario(error)) {
    std::fprintf(stderr, "OUTLOOK.exe: %s\n", error.c_str());
    // Exit code 2 means the scenario could not be used; 1 at the end means at least one failure.
    return 2;
  }
  // The version must be known before connecting, since it decides which ribbons load.
  ApplyVersion();
  // The main window's state exists before the add-ins connect, so the first query finds it.
  if (m_explorer) {
    auto w = std::make_unique<WindowState>();
    w->name = "explorer";
    w->context = ComPtr<IDispatch>(static_cast<IDispatch*>(m_explorer.get()));
    m_windows.push_back(std::move(w));
  }
  LoadAddins();
  for (auto& s : m_sessions) Connect(*s);
  for (auto& s : m_sessions)
    if (WindowState* w = Window("explorer")) QueryWindow(*s, *w);
  if (m_options.visible) Render();

  for (const Json::Value& step : m_scenario["steps"]) {
    Json::Value record(Json::objectValue);
    // The step's result is ignored; its outcome lives in the record and in m_failures.
    RunStep(step, record);
    // Let posted messages and timers of the add-ins run between steps.
    QCoreApplication::processEvents();
    // Runs after the events, so invalidations made by posted work are seen.
    RefreshInvalidated();
    if (m_options.visible) Render();
    m_report["steps"].append(record);
  }

  // Disconnect first, so the records appended next hold the disconnection results.
  for (auto& s : m_sessions) Disconnect(*s);
  for (auto& s : m_sessions) m_report["addins"].append(s->record);
  m_report["failures"] = m_failures;
  // The report is written only when a path was given.
  if (!m_options.reportPath.empty()) {
    std::ofstream out(m_options.reportPath, std::ios::binary | std::ios::trunc);
    out << Json::StyledWriter().write(m_report);
  }
  return m_failures ? 1 : 0;
}

}  // namespace simoutlook
