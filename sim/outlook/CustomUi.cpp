/*
 * Parses an add-in's custom-UI XML with pugixml and checks it: well-formed, a customUI root in one
 * of two namespaces, unique ids, and callback names that the add-in's IDispatch resolves. Checker
 * walks every element once for ids and callbacks. A second pass collects the
 * ribbon/tabs/tab/group/control nesting into RibbonTab, RibbonGroup and RibbonControl values.
 * Element names are compared by local name, so prefixed documents parse the same way. Every
 * problem goes into the returned CustomUi's errors; only a parse failure or a wrong root stops
 * early.
 */
#include "CustomUi.h"

#include <pugixml.hpp>

#include <set>

namespace simoutlook {

namespace {

// The attribute names treated as callbacks; IsCallbackAttribute compares them exactly, with case.
const char* const kCallbackAttributes[] = {
    "onLoad",       "loadImage",   "onAction",      "getImage",       "getEnabled",   "getVisible",
    "getLabel",     "getScreentip", "getSupertip",  "getKeytip",      "getSize",      "getShowLabel",
    "getShowImage", "getDescription", "getPressed", "getContent",     "getItemCount", "getItemLabel",
    "getItemImage", "getItemID",   "getSelectedItemID", "getSelectedItemIndex", "getText", "onChange",
};

// Strips a namespace prefix: "mso:tab" gives "tab", and "tab" stays "tab".
std::string LocalName(const char* name) {
  const std::string n(name);
  const auto colon = n.find(':');
  return colon == std::string::npos ? n : n.substr(colon + 1);
}

// Keyed by attribute name as written, with any prefix.
std::map<std::string, std::string> Attributes(const pugi::xml_node& node) {
  std::map<std::string, std::string> out;
  for (const pugi::xml_attribute& a : node.attributes()) out[a.name()] = a.value();
  return out;
}

// `resolved` and `unresolved` cache names so each distinct callback is queried and reported once.
// For example, two buttons with the same unknown onAction give one error. `ids` spans the whole
// document, not one group.
struct Checker {
  IDispatch* addin;
  CustomUi& ui;
  std::set<std::string> ids;
  std::set<std::string> resolved, unresolved;

  void CheckNames(const pugi::xml_node& node) {
    for (const pugi::xml_attribute& a : node.attributes()) {
      const std::string name = a.name();
      // Only the "id" attribute is checked for uniqueness; idMso and other ids are not.
      if (name == "id") {
        if (!ids.insert(a.value()).second) ui.errors.push_back(std::string("duplicate id '") + a.value() + "'");
      } else if (IsCallbackAttribute(name)) {
        Resolve(a.value(), name);
      }
    }
    // Only element children are visited; text and comments are skipped.
    for (const pugi::xml_node& child : node.children())
      if (child.type() == pugi::node_element) CheckNames(child);
  }

  void Resolve(const std::string& callback, const std::string& attribute) {
    // An empty callback is reported at every occurrence, even when `addin` is null.
    if (callback.empty()) {
      ui.errors.push_back("empty callback in " + attribute);
      return;
    }
    if (!addin || resolved.count(callback) || unresolved.count(callback)) return;
    std::u16string wide = Utf8ToOle(callback);
    LPOLESTR names[] = {wide.data()};
    DISPID id = DISPID_UNKNOWN;
    // One name per call. A failed call and DISPID_UNKNOWN both count as unknown.
    if (FAILED(addin->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)) || id == DISPID_UNKNOWN) {
      unresolved.insert(callback);
      ui.errors.push_back("callback '" + callback + "' (" + attribute + ") is unknown to the add-in");
    } else {
      resolved.insert(callback);
    }
  }
};

}  // namespace

bool IsCallbackAttribute(const std::string& name) {
  for (const char* a : kCallbackAttributes)
    if (name == a) return true;
  return false;
}

// Matches a built-in tab by idMso, or an add-in tab (empty idMso) by its id, and returns the first
// match.
const RibbonTab* CustomUi::Tab(const std::string& idMso) const {
  for (const RibbonTab& t : tabs)
    if (t.idMso == idMso || (t.idMso.empty() && t.id == idMso)) return &t;
  return nullptr;
}

// Searches every group of the tab; launcher buttons are included and the first id match wins.
const RibbonControl* CustomUi::Control(const std::string& tabIdMso, const std::string& id) const {
  const RibbonTab* tab = Tab(tabIdMso);
  if (!tab) return nullptr;
  for (const RibbonGroup& g : tab->groups)
    for (const RibbonControl& c : g.controls)
      if (c.id == id) return &c;
  return nullptr;
}

CustomUi ParseCustomUi(const std::string& xml, IDispatch* addin) {
  CustomUi ui;
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    ui.errors.push_back(std::string("not well-formed: ") + parsed.description() + " at offset " +
                        std::to_string(parsed.offset));
    // After a parse failure the result holds only this error and no tabs.
    return ui;
  }
  const pugi::xml_node root = doc.document_element();
  if (LocalName(root.name()) != "customUI") {
    ui.errors.push_back(std::string("root element is '") + root.name() + "', not customUI");
    return ui;
  }
  // The namespace is declared on the root, with or without a prefix.
  const std::string rootName = root.name();
  const auto colon = rootName.find(':');
  // For example, root "mso:customUI" reads "xmlns:mso", and a root without a prefix reads "xmlns".
  // A wrong namespace is recorded but parsing continues.
  const std::string nsAttr = colon == std::string::npos ? "xmlns" : "xmlns:" + rootName.substr(0, colon);
  const std::string ns = root.attribute(nsAttr.c_str()).value();
  if (ns != kCustomUiNamespace2006 && ns != kCustomUiNamespace2009)
    ui.errors.push_back("root element is not in a custom-UI namespace ('" + ns + "')");
  ui.onLoad = root.attribute("onLoad").value();

  // Checker holds `ui` by reference, so its errors land in the returned document.
  Checker checker{addin, ui, {}, {}, {}};
  checker.CheckNames(root);

  for (const pugi::xml_node& ribbon : root.children()) {
    if (LocalName(ribbon.name()) != "ribbon") continue;
    for (const pugi::xml_node& tabs : ribbon.children()) {
      if (LocalName(tabs.name()) != "tabs") continue;
      for (const pugi::xml_node& tabNode : tabs.children()) {
        if (LocalName(tabNode.name()) != "tab") continue;
        RibbonTab tab;
        tab.idMso = tabNode.attribute("idMso").value();
        tab.id = tabNode.attribute("id").value();
        if (tab.idMso.empty() && tab.id.empty()) ui.errors.push_back("a tab without id or idMso");
        for (const pugi::xml_node& groupNode : tabNode.children()) {
          if (LocalName(groupNode.name()) != "group") continue;
          RibbonGroup group;
          group.id = groupNode.attribute("id").value();
          group.attributes = Attributes(groupNode);
          if (group.id.empty()) ui.errors.push_back("a group without id");
          for (const pugi::xml_node& c : groupNode.children()) {
            const std::string kind = LocalName(c.name());
            // A launcher contributes only its button children, as kind "button" with `launcher`
            // set; a missing id on them is not reported here.
            if (kind == "dialogBoxLauncher") {
              for (const pugi::xml_node& b : c.children()) {
                if (LocalName(b.name()) != "button") continue;
                RibbonControl control{"button", b.attribute("id").value(), Attributes(b), true};
                group.controls.push_back(std::move(control));
              }
            } else if (c.type() == pugi::node_element) {
              RibbonControl control{kind, c.attribute("id").value(), Attributes(c), false};
              if (control.id.empty()) ui.errors.push_back("a " + kind + " without id in group " + group.id);
              group.controls.push_back(std::move(control));
            }
          }
          // Groups and tabs are kept even when their id is missing; the error above is what marks
          // the document bad.
          tab.groups.push_back(std::move(group));
        }
        ui.tabs.push_back(std::move(tab));
      }
    }
  }
  return ui;
}

}  // namespace simoutlook
