/*
 * Builds the custom-UI XML as one string: four labels are escaped, then a fixed table of five
 * built-in tabs each receives a group holding a large button and a dialog-box launcher. Table
 * entries marked update add a getVisible callback on the group and a getEnabled callback on the
 * button, and show the update label with the change action. The other entries show the create
 * label with the create action. Only the label and screen-tip texts are escaped, because the ids
 * and callback names are fixed literals.
 */
#include "RibbonXml.h"

// Replaces each of the five XML special characters with its entity, so "A & B" becomes "A &amp;
// B". The apostrophe is escaped even though the attributes use double quotes. Reserving the input
// length covers text without escapes; each escape grows the string beyond that.
std::string EscapeXmlAttribute(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string BuildCustomUiXml(const std::string& groupLabel, const std::string& createLabel,
                             const std::string& settingTip, const std::string& modifyLabel) {
  // Each label is escaped once here and reused in all five tabs.
  const std::string G = EscapeXmlAttribute(groupLabel);
  const std::string C = EscapeXmlAttribute(createLabel);
  const std::string S = EscapeXmlAttribute(settingTip);
  const std::string U = EscapeXmlAttribute(modifyLabel);
  struct Tab {
    const char* idMso;
    const char* groupId;
    const char* insertAfter;
    bool update;  // the update button (with visibility and state callbacks) instead of create
    const char* buttonId;
    const char* launcherId;
  };
  // Each entry carries its own group, button and launcher ids, and three of the entries use the
  // update button.
  static const Tab kTabs[] = {
      {"TabMail", "TesselConfMail", "GroupMailRespond", false, "CustomButton", "tsmenudlg"},
      {"TabCalendar", "TesselConfMail1", "GroupFind", false, "CustomButton1", "tsmenudlg1"},
      {"TabReadMessage", "TesselConfMail2", "GroupZoom", true, "CustomButton2", "tsmenudlg2"},
      {"TabAppointment", "TesselConfMail3", "GroupZoom", true, "CustomButton3", "tsmenudlg3"},
      {"TabCalendarTableView", "TesselConfMail4", "GroupAppointmentOptions", true, "CustomButton4", "tsmenudlg4"},
  };
  std::string xml =
      "<customUI xmlns=\"http://schemas.microsoft.com/office/2006/01/customui\" onLoad=\"OnRibbonLoad\">"
      "<ribbon><tabs>";
  for (const Tab& t : kTabs) {
    xml += std::string("<tab idMso=\"") + t.idMso + "\">";
    xml += std::string("<group id=\"") + t.groupId + "\" label=\"" + G + "\"";
    // getVisible goes only on update groups.
    if (t.update) xml += " getVisible=\"OnGetVisible\"";
    xml += std::string(" insertAfterMso=\"") + t.insertAfter + "\">";
    xml += std::string("<button id=\"") + t.buttonId + "\" size=\"large\"";
    if (t.update)
      xml += " label=\"" + U + "\" getImage=\"OnGetCreateConfImage\" getEnabled=\"OnChgConfGetEnabled\" onAction=\"OnChangeConf\"/>";
    else
      xml += " label=\"" + C + "\" getImage=\"OnGetCreateConfImage\" onAction=\"OnCreateConf\"/>";
    // Every tab's launcher uses the same action callback and escaped screen tip and differs only
    // in its id.
    xml += std::string("<dialogBoxLauncher><button id=\"") + t.launcherId + "\" screentip=\"" + S +
           "\" onAction=\"onRibbonDlgBoxClk\"/></dialogBoxLauncher>";
    xml += "</group></tab>";
  }
  xml += "</tabs></ribbon></customUI>";
  return xml;
}
