#pragma once
// Throwaway certificates for tests, made with OpenSSL at run time.
#include <cstdint>
#include <string>
#include <vector>

namespace zav::test {

struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A self-signed CA certificate (EC P-256) for `common_name`.
TestCertificate make_self_signed_ca(const std::string& common_name);

// A server certificate for a DNS name or an IP address (subjectAltName), signed by `issuer`.
TestCertificate make_server_certificate(const TestCertificate& issuer, const std::string& dns_name_or_ip);

// The DER form of a PEM certificate, as the TLS client takes its trust anchors.
std::vector<std::uint8_t> der_of(const std::string& certificate_pem);

}  // namespace zav::test
