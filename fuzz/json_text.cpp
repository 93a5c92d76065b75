// Every JSON read of a file or message goes through one reader: it never
// throws, whatever the text and the limits.

#include <cstdint>
#include <string>

#include <json/value.h>

#include "Json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  os::JsonLimits limits;
  limits.maxDepth = data[0] % 80;
  limits.strict = (data[0] & 0x80) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Json::Value value;
  std::string error;
  if (!os::ParseJson(text, value, &error, limits) && error.empty()) std::abort();
  return 0;
}
