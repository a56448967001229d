#pragma once

// A private certificate authority for TLS tests: a CA certificate and server
// certificates it signs, all as PEM text.

#include <filesystem>
#include <string>
#include <vector>

namespace alpha::test {

struct PemPair {
  std::string certificate;
  std::string private_key;
};

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& common_name = "Alpha Test CA");

  const std::string& certificate_pem() const { return ca_.certificate; }
  // A server certificate for the given DNS names and IP addresses (subject alternative
  // names), signed by this authority.
  PemPair issue(const std::vector<std::string>& dns_names,
                const std::vector<std::string>& ip_addresses) const;
  // Writes the CA certificate to `path` (for EXTRA_CA_FILE).
  void write_certificate(const std::filesystem::path& path) const;

 private:
  PemPair ca_;
};

}  // namespace alpha::test
