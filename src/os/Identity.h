#pragma once
// Who the process and the calling thread act as.
//
// Inside a machine root the user is a name: the process's user is $VELO_USER
// when set, else the real login name. Administrators are the names listed in
// <root>/etc/administrators (one per line) and "SYSTEM", the machine's own
// account that services run as; the console user is the name in
// <root>/etc/console_user. Tests run as root and still cover ordinary users.
// Outside a machine root: the real user; an administrator is root or a member
// of the "sudo", "wheel" or "admin" group; the console user is the owner of the
// active graphical or console session.

#include <memory>
#include <optional>
#include <string>

namespace os {

class Identity {
 public:
  virtual ~Identity() = default;

  // The user this thread acts as: an impersonated user, else the process's.
  virtual std::string CurrentUserName() const = 0;
  virtual std::string ProcessUserName() const = 0;
  virtual bool IsAdministrator() const = 0;
  virtual bool IsUserAdministrator(const std::string& user) const = 0;
  // The user signed in at the console; nullopt when nobody is.
  virtual std::optional<std::string> ConsoleUserName() const = 0;

  // Makes the calling thread act as `user` (locations, registry hive, files it
  // creates, programs it starts) until the returned object is destroyed, on
  // the same thread; nested ones end in reverse order. nullptr when the
  // process may not act as that user, with the reason in `whyNot`.
  //
  // On Windows the token comes from the user's console session (which needs
  // the machine's own account), else from a running process of that user
  // that this process may open; the thread's own user needs no token.
  class Impersonation {
   public:
    virtual ~Impersonation() = default;
  };
  virtual std::unique_ptr<Impersonation> ActAs(const std::string& user, std::string* whyNot = nullptr) = 0;

  static Identity& Default();
};

}  // namespace os
