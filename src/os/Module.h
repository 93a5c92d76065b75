#pragma once
// Shared libraries loaded at run time: the mail client loads the add-in
// library this way, and the repair program calls the add-in's own
// registration entry in it.

#include <memory>
#include <string>

namespace os {

class Module {
 public:
  virtual ~Module() = default;  // unloads the library

  // The address of an exported symbol, or nullptr.
  virtual void* Symbol(const std::string& name) const = 0;
  // The path the library was loaded from.
  virtual const std::string& Path() const = 0;

  // An exported function as a typed pointer, or nullptr.
  template <typename Fn>
  Fn* Function(const std::string& name) const {
    return reinterpret_cast<Fn*>(Symbol(name));
  }

  // Loads the library at `path` with its symbols kept to itself. nullptr on
  // failure, with the reason in *error when given.
  static std::unique_ptr<Module> Load(const std::string& path, std::string* error = nullptr);

  // The full path of the loaded library (or program) that holds `address`:
  // a library asks for its own file this way. Empty when none does.
  static std::string PathOfAddress(const void* address);
};

}  // namespace os
