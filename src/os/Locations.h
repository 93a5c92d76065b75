#pragma once
// Machine locations. When VELO_MACHINE_ROOT is set every location lies below
// that folder, so tests and the demo never touch the real user's files:
//
//   <root>/Users/<user>/                  profile folder
//   <root>/Program Files/                 program-files folder
//   <root>/Program Files (x86)/           32-bit program-files folder
//   <root>/Users/<user>/AppData/          per-user data folder
//   <root>/run/                           runtime folder (named objects, windows)
//   <root>/registry/                      registry store
//   <root>/services/                      service database
//   <root>/etc/                           machine settings (administrators, console user)
//
// Without it: $HOME, an install prefix ($VELO_PREFIX or /opt/velo), the XDG
// state folder and the XDG runtime folder; /tmp/velo-<uid>/ stands in for a
// missing one, and such a folder is empty when another user made it first.
// Every folder returned ends with '/' (or is empty as just said).

#include <string>

namespace os {

class Locations {
 public:
  virtual ~Locations() = default;

  // The machine root, or empty when the real locations are used.
  virtual std::string MachineRoot() const = 0;
  // Folders of the user this thread acts as (see Identity).
  virtual std::string ProfileFolder() const = 0;
  virtual std::string UserDataFolder() const = 0;
  virtual std::string ProfileFolderOf(const std::string& user) const = 0;
  virtual std::string ProgramFilesFolder() const = 0;
  virtual std::string ProgramFilesX86Folder() const = 0;
  virtual std::string RuntimeFolder() const = 0;
  virtual std::string RegistryFolder() const = 0;
  virtual std::string ServicesFolder() const = 0;
  virtual std::string MachineSettingsFolder() const = 0;
  // Folder of the running program's file.
  virtual std::string ProgramFolder() const = 0;

  static Locations& Default();
};

}  // namespace os
