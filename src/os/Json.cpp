// Bounded JSON reading. The library's reader throws when nesting exceeds its
// own stack limit, and recurses once per level: the depth is checked first, by
// a scan that knows strings, so that neither can happen.

#include "Json.h"

#include <exception>
#include <memory>

#include <json/reader.h>

namespace os {

namespace {

// Deepest nesting of arrays and objects, or limit+1 as soon as it is passed.
unsigned NestingDepth(std::string_view text, unsigned limit) {
  unsigned depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

}  // namespace

bool ParseJson(std::string_view text, Json::Value& out, std::string* error, const JsonLimits& limits) {
  out = Json::Value();
  if (text.size() > limits.maxBytes)
    return Fail(error, "text of " + std::to_string(text.size()) + " bytes is longer than " +
                           std::to_string(limits.maxBytes));
  if (NestingDepth(text, limits.maxDepth) > limits.maxDepth)
    return Fail(error, "nested deeper than " + std::to_string(limits.maxDepth) + " levels");
  Json::CharReaderBuilder builder;
  if (limits.strict) {
    Json::CharReaderBuilder::strictMode(&builder.settings_);
  } else {
    builder["allowComments"] = limits.allowComments;
    builder["collectComments"] = false;
  }
  // Comments, which the scan does not know, may hide brackets: keep the
  // library's own limit close as a second bound.
  builder["stackLimit"] = static_cast<int>(limits.maxDepth) + 1;
  std::string errors;
  try {
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &out, &errors)) {
      out = Json::Value();
      return Fail(error, errors.empty() ? std::string("malformed") : errors);
    }
  } catch (const std::exception& e) {
    out = Json::Value();
    return Fail(error, e.what());
  }
  return true;
}

}  // namespace os
