#pragma once

// A throwaway CA on disk, and SSL_CERT_FILE / SSL_CERT_DIR pointed at it or unset, for tests of
// which certificates an HTTPS client trusts. The variables are restored on destruction.

#include <optional>
#include <string>

#include "support/http_fixture.hpp"

namespace testsupport {

class TrustStore {
 public:
  TrustStore();  // writes ca.pem and certs/<hash>.0 into a fresh folder; unsets both variables
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  const TlsIdentity& identity() const { return id_; }
  void TrustFile();     // SSL_CERT_FILE=<folder>/ca.pem
  void TrustFolder();   // SSL_CERT_DIR=<folder>/certs
  void TrustNothing();  // both unset: the system's defaults

 private:
  TlsIdentity id_;
  std::string dir_;
  std::optional<std::string> saved_file_, saved_dir_;
};

}  // namespace testsupport
