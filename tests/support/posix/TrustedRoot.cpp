/*
 * On POSIX, TrustedRoot changes nothing and only records an error text saying so.
 */
#include "TrustedRoot.h"

namespace velotest {

TrustedRoot::TrustedRoot(const std::string&) : m_error("the trusted roots of POSIX systems are not changed by tests") {}
TrustedRoot::~TrustedRoot() = default;

}  // namespace velotest
