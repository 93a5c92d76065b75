#pragma once
// Reading JSON from files and messages that come from outside the process.
// The reader never throws and never aborts: text nested deeper than the limit,
// text longer than the limit, or malformed text gives false and a reason.

#include <cstddef>
#include <string>
#include <string_view>

#include <json/value.h>

namespace os {

struct JsonLimits {
  std::size_t maxBytes = std::size_t(16) << 20;
  unsigned maxDepth = 64;      // arrays and objects inside each other
  bool strict = false;         // strict: no comments, one root object or array, nothing after it
  bool allowComments = true;   // lenient reading only
};

bool ParseJson(std::string_view text, Json::Value& out, std::string* error = nullptr, const JsonLimits& limits = {});

}  // namespace os
