// The client's copy-data reply: UTF-16 text up to the first NUL, parsed by the
// bridge. Any block must be parsed or refused without harm.

#include <cstdint>
#include <cstring>
#include <string>

#include "OrraHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string account = "alice", password = "secret";
  COrraHelper helper(&account, &password);
  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), data, text.size() * 2);
  helper.ParseResponse(text);
  helper.ParseResponse(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
