#pragma once
// An add-in's custom-UI document as the mail client reads it: the rules of
// the custom-UI schema that decide whether the ribbon loads at all, and the
// tabs, groups and controls it adds.

#include <map>
#include <string>
#include <vector>

#include "ComSupport.h"

namespace simoutlook {

inline constexpr const char* kCustomUiNamespace2006 = "http://schemas.microsoft.com/office/2006/01/customui";
inline constexpr const char* kCustomUiNamespace2009 = "http://schemas.microsoft.com/office/2009/07/customui";

struct RibbonControl {
  std::string kind;  // "button", "dialogBoxLauncher"'s "button", ...
  std::string id;
  std::map<std::string, std::string> attributes;  // as written, callbacks included
  std::string Attr(const std::string& name) const {
    auto it = attributes.find(name);
    return it == attributes.end() ? std::string() : it->second;
  }
  bool launcher = false;  // the button of a group's dialog-box launcher
};

struct RibbonGroup {
  std::string id;
  std::map<std::string, std::string> attributes;
  std::vector<RibbonControl> controls;
  std::string Attr(const std::string& name) const {
    auto it = attributes.find(name);
    return it == attributes.end() ? std::string() : it->second;
  }
};

struct RibbonTab {
  std::string idMso;  // a built-in tab, or empty for the add-in's own (id)
  std::string id;
  std::vector<RibbonGroup> groups;
};

struct CustomUi {
  std::string onLoad;
  std::vector<RibbonTab> tabs;
  std::vector<std::string> errors;  // empty: the document loads
  bool ok() const { return errors.empty(); }
  const RibbonTab* Tab(const std::string& idMso) const;
  // The control with this id on the tab, or nullptr.
  const RibbonControl* Control(const std::string& tabIdMso, const std::string& id) const;
};

// Reads the document and checks it: well-formed XML, root customUI in a
// custom-UI namespace, ids unique, every callback attribute a name that the
// add-in's IDispatch resolves (`addin` may be null: names are then not checked).
CustomUi ParseCustomUi(const std::string& xml, IDispatch* addin);

// The callback attributes of the schema that the mail client calls by name.
bool IsCallbackAttribute(const std::string& name);

}  // namespace simoutlook
