// Named events and mutexes on Windows: the system's own objects, with
// "Global\" and "Local\" names as the system defines them. Names are checked
// by the same rules as on every platform first, so bad names get the same
// answer everywhere.

#include "KernelObjects.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "Text.h"
#include "Win32Detail.h"

// <windows.h> turns these into the W functions' names.
#undef CreateEvent
#undef OpenEvent
#undef CreateMutex
#undef OpenMutex

namespace os {

namespace {

using detail::Narrow;
using detail::UniqueHandle;
using detail::Wide;

constexpr std::size_t kMaxNameChars = 260;  // UTF-16 units, prefix included
// What a handle of ours may do: wait, set or reset (release a mutex) and
// read an event's state. Every-user objects grant exactly this to all users.
constexpr DWORD kAccess = SYNCHRONIZE | 0x0002 /* EVENT_MODIFY_STATE */ | 0x0001 /* EVENT_QUERY_STATE, MUTEX_MODIFY_STATE */;

bool ValidName(const std::string& name) {
  // A byte that is not UTF-8 counts as one unit.
  if (Utf16Length(name) > kMaxNameChars || name.find('\0') != std::string::npos) return false;
  std::string base = name;
  for (const char* prefix : {"Global\\", "Local\\"}) {
    const std::string p = prefix;
    if (name.compare(0, p.size(), p) == 0) {
      base = name.substr(p.size());
      break;
    }
  }
  return !base.empty() && base.find_first_of("\\/") == std::string::npos;
}

bool IsGlobal(const std::string& name) { return name.compare(0, 7, "Global\\") == 0; }

// The string form of the calling user's SID, or empty.
std::wstring UserSid() {
  std::vector<std::uint8_t> user = detail::CurrentUserSid();
  if (user.empty()) return {};
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user.data(), &text)) return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// Security for a new machine-wide object: its creator, administrators and
// the system; with EveryUser also every logged-on user, for waiting and
// setting only. Objects of the user's own namespace keep the default (the
// user and the system).
class ObjectAttributes {
 public:
  ObjectAttributes(const std::string& name, ObjectSecurity security) {
    if (!IsGlobal(name)) return;
    std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    const std::wstring sid = UserSid();
    if (!sid.empty()) sddl += L"(A;;GA;;;" + sid + L")";
    if (security == ObjectSecurity::EveryUser) sddl += L"(A;;0x00100003;;;AU)";
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &m_descriptor, nullptr)) {
      m_attributes.nLength = sizeof(m_attributes);
      m_attributes.lpSecurityDescriptor = m_descriptor;
      m_attributes.bInheritHandle = FALSE;
      m_valid = true;
    }
  }
  ~ObjectAttributes() {
    if (m_descriptor) ::LocalFree(m_descriptor);
  }
  ObjectAttributes(const ObjectAttributes&) = delete;
  ObjectAttributes& operator=(const ObjectAttributes&) = delete;
  SECURITY_ATTRIBUTES* get() { return m_valid ? &m_attributes : nullptr; }

 private:
  PSECURITY_DESCRIPTOR m_descriptor = nullptr;
  SECURITY_ATTRIBUTES m_attributes = {};
  bool m_valid = false;
};

OpenResult FromError(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return OpenResult::NotFound;
    case ERROR_ACCESS_DENIED: return OpenResult::AccessDenied;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return OpenResult::InvalidName;
    default: return OpenResult::Failed;  // ERROR_INVALID_HANDLE: another kind holds the name
  }
}

// NtQueryEvent reads an event's state without consuming an auto-reset signal.
struct EventBasicInformation {
  ULONG type;  // 0 notification (manual reset), 1 synchronization (auto reset)
  LONG state;
};
using NtQueryEventFn = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

NtQueryEventFn QueryEventFunction() {
  static const NtQueryEventFn fn = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<NtQueryEventFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryEvent")))
                 : nullptr;
  }();
  return fn;
}

class Win32Waitable {
 public:
  virtual ~Win32Waitable() = default;
  virtual HANDLE handle() const = 0;
};

WaitResult FromWait(DWORD w) {
  switch (w) {
    case WAIT_OBJECT_0: return WaitResult::Signaled;
    case WAIT_ABANDONED: return WaitResult::Abandoned;
    case WAIT_TIMEOUT: return WaitResult::Timeout;
    default: return WaitResult::Failed;
  }
}

class Win32Event : public NamedEvent, public Win32Waitable {
 public:
  Win32Event(HANDLE h, std::string name) : m_handle(h), m_name(std::move(name)) {}
  WaitResult Wait(std::uint32_t timeoutMs) override { return FromWait(::WaitForSingleObject(m_handle.get(), timeoutMs)); }
  const std::string& name() const override { return m_name; }
  bool Set() override { return ::SetEvent(m_handle.get()); }
  bool Reset() override { return ::ResetEvent(m_handle.get()); }
  bool IsSet() const override {
    if (NtQueryEventFn query = QueryEventFunction()) {
      EventBasicInformation info = {};
      if (query(m_handle.get(), 0, &info, sizeof(info), nullptr) >= 0) return info.state != 0;
    }
    // Without the query: a wait that takes an auto-reset signal gives it back.
    if (::WaitForSingleObject(m_handle.get(), 0) != WAIT_OBJECT_0) return false;
    ::SetEvent(m_handle.get());
    return true;
  }
  HANDLE handle() const override { return m_handle.get(); }

 private:
  UniqueHandle m_handle;
  std::string m_name;
};

class Win32Mutex : public NamedMutex, public Win32Waitable {
 public:
  Win32Mutex(HANDLE h, std::string name) : m_handle(h), m_name(std::move(name)) {}
  WaitResult Wait(std::uint32_t timeoutMs) override { return FromWait(::WaitForSingleObject(m_handle.get(), timeoutMs)); }
  const std::string& name() const override { return m_name; }
  bool Release() override { return ::ReleaseMutex(m_handle.get()); }
  HANDLE handle() const override { return m_handle.get(); }

 private:
  UniqueHandle m_handle;
  std::string m_name;
};

// Creates or opens the named object through `create` (given the security
// attributes and the name) and tells which of the two happened.
template <class Interface, class Object, class Create>
std::unique_ptr<Interface> CreateNamed(const std::string& name, ObjectSecurity security, OpenResult* result,
                                       Create create) {
  OpenResult r = OpenResult::InvalidName;
  std::unique_ptr<Interface> object;
  if (ValidName(name)) {
    ObjectAttributes attributes(name, security);
    HANDLE h = create(attributes.get(), Wide(name).c_str());
    const DWORD e = ::GetLastError();
    if (h) {
      r = e == ERROR_ALREADY_EXISTS ? OpenResult::Opened : OpenResult::Created;
      object = std::make_unique<Object>(h, name);
    } else {
      r = FromError(e);
    }
  }
  if (result) *result = r;
  return object;
}

// Opens an existing named object through `open` (given the name).
template <class Interface, class Object, class Open>
std::unique_ptr<Interface> OpenNamed(const std::string& name, OpenResult* result, Open open) {
  OpenResult r = OpenResult::InvalidName;
  std::unique_ptr<Interface> object;
  if (ValidName(name)) {
    HANDLE h = open(Wide(name).c_str());
    r = h ? OpenResult::Opened : FromError(::GetLastError());
    if (h) object = std::make_unique<Object>(h, name);
  }
  if (result) *result = r;
  return object;
}

class Win32KernelObjects : public KernelObjects {
 public:
  std::unique_ptr<NamedEvent> CreateEvent(const std::string& name, bool manualReset, bool initialState,
                                          OpenResult* result, ObjectSecurity security) override {
    const DWORD flags = (manualReset ? CREATE_EVENT_MANUAL_RESET : 0) | (initialState ? CREATE_EVENT_INITIAL_SET : 0);
    return CreateNamed<NamedEvent, Win32Event>(name, security, result,
                                               [&](SECURITY_ATTRIBUTES* attributes, const wchar_t* wideName) {
                                                 return ::CreateEventExW(attributes, wideName, flags, kAccess);
                                               });
  }

  std::unique_ptr<NamedEvent> OpenEvent(const std::string& name, OpenResult* result) override {
    return OpenNamed<NamedEvent, Win32Event>(
        name, result, [](const wchar_t* wideName) { return ::OpenEventW(kAccess, FALSE, wideName); });
  }

  std::unique_ptr<NamedEvent> CreateAnonymousEvent(bool manualReset, bool initialState) override {
    HANDLE h = ::CreateEventW(nullptr, manualReset, initialState, nullptr);
    if (!h) return nullptr;
    return std::make_unique<Win32Event>(h, std::string());
  }

  std::unique_ptr<NamedMutex> CreateMutex(const std::string& name, bool initialOwner, OpenResult* result,
                                          ObjectSecurity security) override {
    // The initial ownership applies only to the creator, as CreateMutexW's
    // does; the flag is given only when the object is new.
    const DWORD flags = initialOwner ? CREATE_MUTEX_INITIAL_OWNER : 0;
    return CreateNamed<NamedMutex, Win32Mutex>(name, security, result,
                                               [&](SECURITY_ATTRIBUTES* attributes, const wchar_t* wideName) {
                                                 return ::CreateMutexExW(attributes, wideName, flags, kAccess);
                                               });
  }

  std::unique_ptr<NamedMutex> OpenMutex(const std::string& name, OpenResult* result) override {
    return OpenNamed<NamedMutex, Win32Mutex>(
        name, result, [](const wchar_t* wideName) { return ::OpenMutexW(kAccess, FALSE, wideName); });
  }

  WaitAnyResult WaitAny(const std::vector<Waitable*>& objects, std::uint32_t timeoutMs) override {
    WaitAnyResult out;
    if (objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS) return out;
    std::vector<HANDLE> handles;
    for (Waitable* w : objects) {
      auto* mine = dynamic_cast<Win32Waitable*>(w);
      if (!mine) return out;
      handles.push_back(mine->handle());
    }
    const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeoutMs);
    if (r < WAIT_OBJECT_0 + handles.size()) {
      out.result = WaitResult::Signaled;
      out.index = r - WAIT_OBJECT_0;
    } else if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + handles.size()) {
      out.result = WaitResult::Abandoned;
      out.index = r - WAIT_ABANDONED_0;
    } else if (r == WAIT_TIMEOUT) {
      out.result = WaitResult::Timeout;
    }
    return out;
  }
};

}  // namespace

namespace detail {

AccessList AccessListOfNamedObject(const std::string& name) {
  AccessList out;
  if (!ValidName(name)) return out;
  const std::wstring wide = Wide(name);
  UniqueHandle h(::OpenEventW(READ_CONTROL, FALSE, wide.c_str()));
  if (!h) h.reset(::OpenMutexW(READ_CONTROL, FALSE, wide.c_str()));
  if (!h) return out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(h.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                        &descriptor) != ERROR_SUCCESS)
    return out;
  out.readable = true;
  out.present = dacl != nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision)) out.inherits = !(control & SE_DACL_PROTECTED);
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    // Both kinds share the layout: header, mask, SID.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* sidText = nullptr;
    if (!::ConvertSidToStringSidW(&allowed->SidStart, &sidText)) continue;
    out.entries.push_back(AccessEntry{Narrow(sidText), allowed->Mask, header->AceType == ACCESS_ALLOWED_ACE_TYPE});
    ::LocalFree(sidText);
  }
  ::LocalFree(descriptor);
  return out;
}

}  // namespace detail

KernelObjects& KernelObjects::Default() {
  static Win32KernelObjects objects;
  return objects;
}

}  // namespace os
