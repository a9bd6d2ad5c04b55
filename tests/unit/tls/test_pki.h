// Certificates for the TLS tests, made with OpenSSL calls once per process:
// a root, an intermediate under it, a server certificate under the
// intermediate (localhost, 127.0.0.1), a server certificate with an RSA key
// under the root (for RSA key exchange), and a client certificate under the
// root. Each comes as DER (what the credentials take) and PEM (for OpenSSL's
// command-line server).
#pragma once

#include <string>
#include <vector>

namespace crv::test {

struct TestIdentity {
  std::string certDer;
  std::string keyDer;  // PKCS#8
  std::vector<std::string> chainDer;  // issuer first, root left out
  std::string certPem;
  std::string keyPem;
  std::string chainPem;  // certificate followed by its chain
};

struct TestPki {
  TestIdentity root;
  TestIdentity intermediate;
  TestIdentity server;
  TestIdentity rsaServer;
  TestIdentity client;

  static const TestPki& Get();

  // Writes NAME.pem (certificate and chain) and NAME.key for server,
  // rsa_server and client, ca.pem (the root) and intermediate.pem into `dir`.
  void WritePem(const std::string& dir) const;
};

}  // namespace crv::test
