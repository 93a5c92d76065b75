#pragma once
// Masks secrets in copies of texts that go to the log: passwords, session ids
// and cookies appear as "******". Shared by every module that logs.

#include <initializer_list>
#include <string>

inline constexpr const char* kSecretMask = "******";

// Every occurrence of `secret` (nothing when it is empty).
std::string MaskOccurrences(const std::string& text, const std::string& secret);
// The value of each name=value pair with one of the names, in a query string,
// a form body or a whole address.
std::string MaskFormValues(const std::string& text, std::initializer_list<const char*> names);
// The value of each JSON member with one of the names (strings, numbers and
// literals), wherever it appears in the text.
std::string MaskJsonMembers(const std::string& text, std::initializer_list<const char*> names);
