// The add-in's custom-UI document, element by element, against the group the
// mail client is meant to show on each of its five tabs.

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <map>
#include <string>
#include <vector>

#include "RibbonXml.h"

namespace {

using Attributes = std::map<std::string, std::string>;

// Puts the attributes into a sorted map so comparisons ignore their order. A repeated attribute
// name keeps its last value.
Attributes AttributesOf(const pugi::xml_node& node) {
  Attributes out;
  for (const pugi::xml_attribute& a : node.attributes()) out[a.name()] = a.value();
  return out;
}

// Keeps only element children, so text, whitespace and comments never count toward the expected
// sizes.
std::vector<pugi::xml_node> Elements(const pugi::xml_node& parent) {
  std::vector<pugi::xml_node> out;
  for (const pugi::xml_node& n : parent.children())
    if (n.type() == pugi::node_element) out.push_back(n);
  return out;
}

// For one tab: its idMso, the exact attribute sets of its group and of its main button, and the id
// of its launcher button.
struct ExpectedTab {
  const char* idMso;
  Attributes group;
  Attributes button;
  const char* launcherId;
};

TEST(RibbonXml, EachTabHoldsItsGroupButtonAndLauncherWithExactlyTheirAttributes) {
  // The four texts are passed to BuildCustomUiXml and must come back verbatim in labels and
  // screentips.
  const std::string G = "Group", C = "Create", S = "Settings tip", U = "Update";
  const Attributes create = {{"label", C}, {"getImage", "OnGetCreateConfImage"}, {"onAction", "OnCreateConf"}};
  const Attributes update = {{"label", U},
                             {"getImage", "OnGetCreateConfImage"},
                             {"getEnabled", "OnChgConfGetEnabled"},
                             {"onAction", "OnChangeConf"}};
  // Works on a copy of the base set. map::insert skips keys already present, so extras can only
  // add attributes, never override them.
  auto with = [](Attributes a, std::initializer_list<std::pair<const std::string, std::string>> more) {
    a.insert(more);
    return a;
  };
  // Tabs are compared by position, so order matters. The first two carry the create button and
  // always-visible groups; the last three carry the update button with getEnabled, and groups with
  // getVisible.
  const ExpectedTab tabs[] = {
      {"TabMail",
       {{"id", "TesselConfMail"}, {"label", G}, {"insertAfterMso", "GroupMailRespond"}},
       with(create, {{"id", "CustomButton"}, {"size", "large"}}),
       "tsmenudlg"},
      {"TabCalendar",
       {{"id", "TesselConfMail1"}, {"label", G}, {"insertAfterMso", "GroupFind"}},
       with(create, {{"id", "CustomButton1"}, {"size", "large"}}),
       "tsmenudlg1"},
      {"TabReadMessage",
       {{"id", "TesselConfMail2"}, {"label", G}, {"getVisible", "OnGetVisible"}, {"insertAfterMso", "GroupZoom"}},
       with(update, {{"id", "CustomButton2"}, {"size", "large"}}),
       "tsmenudlg2"},
      {"TabAppointment",
       {{"id", "TesselConfMail3"}, {"label", G}, {"getVisible", "OnGetVisible"}, {"insertAfterMso", "GroupZoom"}},
       with(update, {{"id", "CustomButton3"}, {"size", "large"}}),
       "tsmenudlg3"},
      {"TabCalendarTableView",
       {{"id", "TesselConfMail4"},
        {"label", G},
        {"getVisible", "OnGetVisible"},
        {"insertAfterMso", "GroupAppointmentOptions"}},
       with(update, {{"id", "CustomButton4"}, {"size", "large"}}),
       "tsmenudlg4"},
  };

  pugi::xml_document doc;
  const std::string xml = BuildCustomUiXml(G, C, S, U);
  ASSERT_TRUE(doc.load_string(xml.c_str())) << xml;
  // Exactly one top-level element is allowed.
  const std::vector<pugi::xml_node> top = Elements(doc);
  ASSERT_EQ(top.size(), 1u);
  const pugi::xml_node root = top[0];
  EXPECT_STREQ(root.name(), "customUI");
  // The root's attribute set must match exactly: the namespace and onLoad, nothing more.
  EXPECT_EQ(AttributesOf(root), (Attributes{{"xmlns", "http://schemas.microsoft.com/office/2006/01/customui"},
                                            {"onLoad", "OnRibbonLoad"}}));
  const std::vector<pugi::xml_node> ribbon = Elements(root);
  ASSERT_EQ(ribbon.size(), 1u);
  EXPECT_STREQ(ribbon[0].name(), "ribbon");
  const std::vector<pugi::xml_node> tabsNode = Elements(ribbon[0]);
  ASSERT_EQ(tabsNode.size(), 1u);
  EXPECT_STREQ(tabsNode[0].name(), "tabs");
  const std::vector<pugi::xml_node> found = Elements(tabsNode[0]);
  ASSERT_EQ(found.size(), std::size(tabs));

  // For each tab, the exact shape: one group holding two controls. First comes a childless button,
  // then a dialogBoxLauncher with no attributes that wraps a single button. That button has the
  // tab's launcher id, the screentip text and the shared onAction.
  for (std::size_t i = 0; i < found.size(); ++i) {
    const ExpectedTab& want = tabs[i];
    // Failures are labelled with the tab's idMso.
    SCOPED_TRACE(want.idMso);
    EXPECT_STREQ(found[i].name(), "tab");
    EXPECT_EQ(AttributesOf(found[i]), (Attributes{{"idMso", want.idMso}}));
    const std::vector<pugi::xml_node> groups = Elements(found[i]);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_STREQ(groups[0].name(), "group");
    EXPECT_EQ(AttributesOf(groups[0]), want.group);

    const std::vector<pugi::xml_node> controls = Elements(groups[0]);
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_STREQ(controls[0].name(), "button");
    EXPECT_EQ(AttributesOf(controls[0]), want.button);
    EXPECT_TRUE(Elements(controls[0]).empty());

    EXPECT_STREQ(controls[1].name(), "dialogBoxLauncher");
    EXPECT_TRUE(AttributesOf(controls[1]).empty());
    const std::vector<pugi::xml_node> launcher = Elements(controls[1]);
    ASSERT_EQ(launcher.size(), 1u);
    EXPECT_STREQ(launcher[0].name(), "button");
    EXPECT_EQ(AttributesOf(launcher[0]),
              (Attributes{{"id", want.launcherId}, {"screentip", S}, {"onAction", "onRibbonDlgBoxClk"}}));
  }
}

}  // namespace
