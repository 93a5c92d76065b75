#pragma once
// The registration of the add-in library: the AppID script (resource 101),
// the class and add-in script (resource 104) and the type library's keys.
// Registration writes them into the registry, unregistration removes them
// again, leaving the shared parent keys ("CLSID", "Addins", ...) in place.

#include <string>

#include "Registry.h"

// Identifiers of the library, in their registry text form.
namespace veloplugins {
inline constexpr const char* kClsidConnect = "{F8880AF7-D574-4586-84DE-6D339EA35296}";
inline constexpr const char* kAppId = "{E3806C49-A86A-4632-941D-E9416DE2D661}";
inline constexpr const char* kLibId = "{33191EFD-7E69-4740-AA79-1A15A3F03434}";
inline constexpr const char* kIidCallbackInterface = "{9A50D31A-4239-43BE-8C7E-45EA281FAB37}";
inline constexpr const char* kClsidCallbackInterface = "{6F5B985A-0263-45AF-8460-720DBCEAAF2E}";
inline constexpr const char* kProgId = "VeloPlugins.Connect.1";
inline constexpr const char* kVersionIndependentProgId = "VeloPlugins.Connect";
inline constexpr const char* kTypeLibHelpString = "VeloPlugins 1.0 Type Library";
inline constexpr const char* kTypeLibVersion = "1.0";
}  // namespace veloplugins

// The stored scripts (code page 936, as the resources keep them).
const std::string& AppIdRegistrarScript();    // resource 101
const std::string& ConnectRegistrarScript();  // resource 104

// Registers the library at `modulePath`: script 101, script 104, then the
// type library. With `perUser` the class root of script 101 and of the type
// library is HKEY_CURRENT_USER\Software\Classes, else the machine's class
// root. Stops at the first failure and returns it; *error says which step.
os::RegResult RegisterVeloPlugins(os::Registry& registry, const std::string& modulePath, bool perUser,
                                  std::string* error = nullptr);
// Removes the type library's keys, then those of script 104, then those of
// script 101.
os::RegResult UnregisterVeloPlugins(os::Registry& registry, const std::string& modulePath, bool perUser,
                                    std::string* error = nullptr);
