#pragma once
// Named events and mutexes shared between processes.
//
// Names: "Global\name" lives in the machine-wide namespace, "Local\name" and a
// bare name in the namespace of the caller's user.
//
// Who may open a machine-wide object is chosen by its creator (ObjectSecurity):
// by default only the creator's user and administrators; with EveryUser every
// user of the machine may open it, wait for it and set or reset it (an event
// that a service creates for every user's program, for example). Objects of
// a user's own namespace are that user's only, whatever the creator asks, and
// an anonymous event belongs to its process. Another user's object that the
// caller may not open gives OpenResult::AccessDenied. An object's name stays
// its creator's while it lives: another user can neither remove nor replace it. An object lives while some
// handle to it is open in some process and disappears when the last holder
// closes it or exits, a killed process included. A mutex whose owner exits
// without releasing it is "abandoned": the next waiter gets it with
// WaitResult::Abandoned.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace os {

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitResult { Signaled, Abandoned, Timeout, Failed };

struct WaitAnyResult {
  WaitResult result = WaitResult::Failed;
  std::size_t index = 0;  // which object, for Signaled and Abandoned
};

enum class OpenResult { Created, Opened, NotFound, InvalidName, AccessDenied, Failed };

// Who may open a machine-wide object (see above). Ignored when the object
// exists already: its creator chose.
enum class ObjectSecurity {
  CreatorAndAdministrators,  // the default
  EveryUser,
};

class Waitable {
 public:
  virtual ~Waitable() = default;
  // Waits for the object: an event is signalled (an auto-reset event is reset
  // by the wait that sees it), a mutex is acquired by the calling thread.
  virtual WaitResult Wait(std::uint32_t timeoutMs) = 0;
  virtual const std::string& name() const = 0;
};

class NamedEvent : public Waitable {
 public:
  virtual bool Set() = 0;
  virtual bool Reset() = 0;
  // True when signalled now, without consuming an auto-reset signal.
  virtual bool IsSet() const = 0;
};

class NamedMutex : public Waitable {
 public:
  // False when the calling thread does not own it.
  virtual bool Release() = 0;
};

class KernelObjects {
 public:
  virtual ~KernelObjects() = default;

  // Creates the event or opens the existing one (then `manualReset` and
  // `initialState` are ignored); `result` says which. nullptr on failure.
  virtual std::unique_ptr<NamedEvent> CreateEvent(const std::string& name, bool manualReset,
                                                  bool initialState, OpenResult* result = nullptr,
                                                  ObjectSecurity security = ObjectSecurity::CreatorAndAdministrators) = 0;
  // Opens an existing event; nullptr with NotFound when there is none.
  virtual std::unique_ptr<NamedEvent> OpenEvent(const std::string& name, OpenResult* result = nullptr) = 0;
  // An event without a name, private to this process.
  virtual std::unique_ptr<NamedEvent> CreateAnonymousEvent(bool manualReset, bool initialState) = 0;

  virtual std::unique_ptr<NamedMutex> CreateMutex(const std::string& name, bool initialOwner,
                                                  OpenResult* result = nullptr,
                                                  ObjectSecurity security = ObjectSecurity::CreatorAndAdministrators) = 0;
  virtual std::unique_ptr<NamedMutex> OpenMutex(const std::string& name, OpenResult* result = nullptr) = 0;

  // Waits until one of the objects is signalled (the lowest index wins when
  // several are). At most 64 objects, all made by this KernelObjects; Failed
  // otherwise.
  virtual WaitAnyResult WaitAny(const std::vector<Waitable*>& objects, std::uint32_t timeoutMs) = 0;

  static KernelObjects& Default();
};

}  // namespace os
