#include "SecretMask.h"

std::string MaskOccurrences(const std::string& text, const std::string& secret) {
  if (secret.empty()) return text;
  std::string out;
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

std::string MaskFormValues(const std::string& text, std::initializer_list<const char*> names) {
  std::string out = text;
  for (const char* name : names) {
    const std::string needle = std::string(name) + "=";
    std::size_t pos = 0;
    while ((pos = out.find(needle, pos)) != std::string::npos) {
      const bool atStart = pos == 0 || out[pos - 1] == '?' || out[pos - 1] == '&';
      const std::size_t valueStart = pos + needle.size();
      if (!atStart) {
        pos = valueStart;
        continue;
      }
      std::size_t valueEnd = out.find_first_of("&# \r\n", valueStart);
      if (valueEnd == std::string::npos) valueEnd = out.size();
      if (valueEnd > valueStart) out.replace(valueStart, valueEnd - valueStart, kSecretMask);
      pos = valueStart;
    }
  }
  return out;
}

std::string MaskJsonMembers(const std::string& text, std::initializer_list<const char*> names) {
  std::string out = text;
  for (const char* name : names) {
    std::string needle(1, '"');
    needle += name;
    needle += '"';
    std::size_t pos = 0;
    while ((pos = out.find(needle, pos)) != std::string::npos) {
      std::size_t i = pos + needle.size();
      while (i < out.size() && (out[i] == ' ' || out[i] == '\t' || out[i] == '\r' || out[i] == '\n')) ++i;
      if (i >= out.size() || out[i] != ':') {
        pos += needle.size();
        continue;
      }
      ++i;
      while (i < out.size() && (out[i] == ' ' || out[i] == '\t' || out[i] == '\r' || out[i] == '\n')) ++i;
      std::size_t start = i, end = i;
      if (i < out.size() && out[i] == '"') {
        start = i + 1;
        end = start;
        while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
        if (end > out.size()) end = out.size();
      } else {
        while (end < out.size() && out[end] != ',' && out[end] != '}' && out[end] != ']' && out[end] != ' ' &&
               out[end] != '\r' && out[end] != '\n' && out[end] != '\t')
          ++end;
      }
      if (end > start) out.replace(start, end - start, kSecretMask);
      pos = start + 1;
    }
  }
  return out;
}
