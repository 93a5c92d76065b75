#include "SecretMask.h"

#include <cstring>
#include <string_view>

// Every function builds its result in one pass over the text: a reply of
// megabytes must not cost one copy of the rest of the text per match.

std::string MaskOccurrences(const std::string& text, const std::string& secret) {
  if (secret.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(secret, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += kSecretMask;
    pos = hit + secret.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

namespace {

bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The name of `names` that the text holds at `pos` followed by `after`, or 0.
std::size_t MatchName(std::string_view text, std::size_t pos, std::initializer_list<const char*> names, char after) {
  for (const char* name : names) {
    const std::size_t n = std::strlen(name);
    if (text.compare(pos, n, name) == 0 && pos + n < text.size() && text[pos + n] == after) return n;
  }
  return 0;
}

}  // namespace

std::string MaskFormValues(const std::string& text, std::initializer_list<const char*> names) {
  const std::string_view t = text;
  std::string out;
  out.reserve(t.size());
  std::size_t pos = 0;
  while (pos < t.size()) {
    // A pair starts the text or follows '?' or '&'.
    const bool atStart = pos == 0 || t[pos - 1] == '?' || t[pos - 1] == '&';
    const std::size_t n = atStart ? MatchName(t, pos, names, '=') : 0;
    if (n == 0) {
      out += t[pos++];
      continue;
    }
    const std::size_t valueStart = pos + n + 1;
    std::size_t valueEnd = t.find_first_of("&# \r\n", valueStart);
    if (valueEnd == std::string_view::npos) valueEnd = t.size();
    out.append(t.substr(pos, valueStart - pos));
    if (valueEnd > valueStart) out += kSecretMask;
    pos = valueEnd;
  }
  return out;
}

std::string MaskJsonMembers(const std::string& text, std::initializer_list<const char*> names) {
  const std::string_view t = text;
  std::string out;
  out.reserve(t.size());
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t n = t[pos] == '"' ? MatchName(t, pos + 1, names, '"') : 0;
    if (n == 0) {
      out += t[pos++];
      continue;
    }
    std::size_t i = pos + n + 2;  // after the closing quote of the name
    while (i < t.size() && IsJsonBlank(t[i])) ++i;
    if (i >= t.size() || t[i] != ':') {
      out.append(t.substr(pos, i - pos));
      pos = i;
      continue;
    }
    ++i;
    while (i < t.size() && IsJsonBlank(t[i])) ++i;
    std::size_t start = i, end = i;
    if (i < t.size() && t[i] == '"') {
      start = i + 1;
      end = start;
      while (end < t.size() && t[end] != '"') end += t[end] == '\\' ? 2 : 1;
      if (end > t.size()) end = t.size();
    } else {
      while (end < t.size() && t[end] != ',' && t[end] != '}' && t[end] != ']' && !IsJsonBlank(t[end])) ++end;
    }
    out.append(t.substr(pos, start - pos));
    if (end > start) out += kSecretMask;
    pos = end;
  }
  return out;
}
