#include "ServiceSecrets.h"

#include "LumenHttpRequest.h"

std::string MaskSecretsForLog(const std::string& text, std::initializer_list<std::string> secrets) {
  std::string out = text;
  for (const std::string& secret : secrets) {
    out = MaskOccurrences(out, secret);
    const std::string encoded = CLumenHttpRequest::UrlEncode(secret);
    if (encoded != secret) out = MaskOccurrences(out, encoded);
  }
  out = MaskFormValues(out, {"password", "session_id", "sessionId", "user_password", "pwd"});
  out = MaskJsonMembers(out, {"password", "session_id", "sessionId", "user_password", "pwd"});
  return out;
}
