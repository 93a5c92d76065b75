/*
 * Masks given secrets, their URL-encoded forms and values of fixed secret names in form bodies and
 * JSON; the cut variant masks a slightly longer prefix, then cuts it to the asked length.
 */
#include "ServiceSecrets.h"

#include <algorithm>

#include "LumenHttpRequest.h"
#include "Text.h"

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

std::string MaskSecretsForLogCut(const std::string& text, std::size_t maxUnits,
                                 std::initializer_list<std::string> secrets) {
  // A URL-encoded secret is at most three times as long.
  std::size_t margin = 64;
  // E.g. secrets of 10 and 30 bytes give a margin of max(64, 30, 90) = 90.
  for (const std::string& secret : secrets) margin = std::max(margin, secret.size() * 3);
  const std::string part = os::TruncateUtf16Units(text, maxUnits + margin);
  // The final cut removes the extra margin again.
  return os::TruncateUtf16Units(MaskSecretsForLog(part, secrets), maxUnits);
}
