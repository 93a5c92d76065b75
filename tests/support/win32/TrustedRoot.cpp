// The machine's "ROOT" store through the system's certificate functions.

#include <windows.h>
#include <wincrypt.h>

#include <vector>

#include "MachineRoot.h"
#include "TrustedRoot.h"
#include "win32/Win32Detail.h"

namespace velotest {

TrustedRoot::TrustedRoot(const std::string& pemFile) {
  const std::string pem = Slurp(pemFile);
  DWORD size = 0;
  if (pem.empty() || !::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                             nullptr, &size, nullptr, nullptr)) {
    m_error = "no PEM certificate in " + pemFile;
    return;
  }
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!store) {
    m_error = os::detail::ErrorText("CertOpenStore(ROOT)");
    return;
  }
  PCCERT_CONTEXT added = nullptr;
  if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                          &added)) {
    m_error = os::detail::ErrorText("CertAddEncodedCertificateToStore");
    ::CertCloseStore(store, 0);
    return;
  }
  // Written through now, for the processes started from here on (the
  // context we keep would hold the store's own flush back until its end).
  ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  m_context = added;
  m_store = store;
}

TrustedRoot::~TrustedRoot() {
  if (!m_context) return;
  // Deleting frees the context it is given.
  ::CertDeleteCertificateFromStore(static_cast<PCCERT_CONTEXT>(m_context));
  ::CertControlStore(const_cast<void*>(m_store), 0, CERT_STORE_CTRL_COMMIT, nullptr);
  ::CertCloseStore(const_cast<void*>(m_store), 0);
}

}  // namespace velotest
