#pragma once
// The add-in's custom-UI document: one group on five tabs of the mail client.

#include <string>

// Texts go into attributes XML-escaped: a language file's "&" or "<" would
// otherwise make the whole document unreadable and the mail client would drop
// the add-in's ribbon.
std::string EscapeXmlAttribute(const std::string& text);

// group label, create button label, dialog-launcher screen tip, update button label (UTF-8).
std::string BuildCustomUiXml(const std::string& groupLabel, const std::string& createLabel,
                             const std::string& settingTip, const std::string& modifyLabel);
