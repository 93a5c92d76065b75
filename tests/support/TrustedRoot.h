#pragma once
// A certificate authority added to the system's trusted roots for one test
// and removed again. Windows only (the machine's certificate store: no
// question asked, unlike the user's); on POSIX the trusted roots are the
// machine's file set, which tests leave alone. Processes started while it
// lives see it (under Wine a process reads the roots once, when it first
// needs them).

#include <cstdint>
#include <string>

namespace velotest {

class TrustedRoot {
 public:
  // `pemFile`: one certificate in PEM form.
  explicit TrustedRoot(const std::string& pemFile);
  ~TrustedRoot();
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;

  bool added() const { return m_context != nullptr; }
  const std::string& error() const { return m_error; }

 private:
  const void* m_context = nullptr;
  const void* m_store = nullptr;
  std::string m_error;
};

}  // namespace velotest
