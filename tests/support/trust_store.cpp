/*
 * Makes a temporary folder holding a test CA certificate twice, as one file and as a hash-named
 * entry in a directory, and steers SSL_CERT_FILE and SSL_CERT_DIR towards either. The old values
 * are captured before the constructor clears both variables, so the destructor can put them back.
 * The environment belongs to the whole process, so two live instances would overwrite each other's
 * settings.
 */
#include "support/trust_store.hpp"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testsupport {
namespace {

std::optional<std::string> Get(const char* name) {
  const char* v = std::getenv(name);
  // Keeps unset apart from set but empty, so that Restore can remove the one and write back the
  // other.
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

void Restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) {
    std::fprintf(stderr, "trust_store: cannot write %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace

TrustStore::TrustStore()
    : id_(MakeTlsIdentity()), saved_file_(Get("SSL_CERT_FILE")), saved_dir_(Get("SSL_CERT_DIR")) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kovra-ca-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so dir_ can only be taken from tmpl after this
  // call.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("trust_store: mkdtemp");
    std::abort();
  }
  dir_ = tmpl;
  Write(dir_ + "/ca.pem", id_.ca_pem);
  std::filesystem::create_directory(dir_ + "/certs");
  // OpenSSL finds a CA in a directory by a file named after its subject hash plus a counter, hence
  // the .0 ending.
  Write(dir_ + "/certs/" + id_.ca_hash + ".0", id_.ca_pem);
  TrustNothing();
}

TrustStore::~TrustStore() {
  Restore("SSL_CERT_FILE", saved_file_);
  Restore("SSL_CERT_DIR", saved_dir_);
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void TrustStore::TrustFile() { ::setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1); }
void TrustStore::TrustFolder() { ::setenv("SSL_CERT_DIR", (dir_ + "/certs").c_str(), 1); }
void TrustStore::TrustNothing() {
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
}

}  // namespace testsupport
