// Certificates, keys and files for the certificate tests, made by the
// openssl, ssh-keygen and puttygen commands (independent of our own code) and
// copied into a temporary directory per test process. The process's certificate
// environment points into that directory: user and machine stores, an empty
// trust bundle and hash directory, so nothing outside it is read or written.
//
// Names (all below dir()):
//   ca.crt/.key        test root "C=US, O=Corvane Tests, CN=Corvane Test CA",
//                      trusted through the user ROOT store
//   inter.crt          intermediate CA issued by ca
//   inter-twin.crt     another intermediate by ca with the same name as
//                      inter but its own key (it did not issue via-inter)
//   server.crt/.key    CN=localhost, SAN localhost + 127.0.0.1, serverAuth
//   other.crt          CN=other.example (serverAuth)
//   expired.crt        CN=localhost, validity over
//   self.crt           self-signed CN=localhost (untrusted root)
//   client.crt/.key    CN=Corvane Client, clientAuth
//   via-inter.crt      CN=localhost issued by inter
//   critical.crt       CN=localhost with an unknown critical extension
//   names.crt          subject with quoting, a multi-valued RDN and UID
//   rsa.crt            CN=Corvane RSA, for the RSA key files:
//   rsa.key (traditional), rsa-des3.key / rsa-aes.key (traditional,
//   encrypted with kPemPassword), rsa.p8 (PKCS #8), rsa-enc.p8 (encrypted
//   PKCS #8), rsa.ssh / rsa-enc.ssh (SSH2 private key, plain / 3DES)
//   server.pfx (kPfxPassword, with ca.crt), legacy.pfx (the same, RC2/3DES),
//   empty.pfx (empty password), nopass.pfx (no encryption, no MAC)
//   rsa-pub.pem ("RSA PUBLIC KEY"), spki.pem ("PUBLIC KEY"),
//   ec.ssh2 (RFC 4716 ECDSA P-256; ec-spki.pem the same key as "PUBLIC KEY"), rsa.ssh2 (RFC 4716 RSA), rsa.openssh (one line)
//   bundle-ca.crt/.key, bundle-leaf.crt: a second root that only the trust
//   bundle file names when a test points SSL_CERT_FILE at bundle-ca.crt
#pragma once

#include <string>
#include <vector>

#include "support/peer_process.h"

namespace crv::test {

inline constexpr const char* kPfxPassword = "pfx-pass";
inline constexpr const char* kPemPassword = "pem-pass";

class CertFixtures {
 public:
  // Made on first use; a failure to make them fails the calling test.
  static CertFixtures& Get();

  const std::string& dir() const { return tmp_.path(); }
  std::string Path(const std::string& name) const { return tmp_.File(name); }
  std::string Read(const std::string& name) const;
  std::string Write(const std::string& name, const std::string& content) const { return tmp_.Write(name, content); }
  // The DER bytes of a PEM certificate file.
  std::string Der(const std::string& name) const;
  // The user and machine store roots and the empty trust bundle.
  std::string userRoot() const { return Path("user"); }
  std::string machineRoot() const { return Path("machine"); }
  std::string emptyBundle() const { return Path("empty-bundle.pem"); }

  // Runs a program; true when it exits with 0. Output goes to dir()/tools.log.
  bool Run(const std::vector<std::string>& argv) const;
  // Its standard output.
  std::string Output(const std::vector<std::string>& argv) const;

  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }

 private:
  CertFixtures();
  void Make();
  // Makes every file in directory `d` (ending in "/"); returns "" or what failed.
  std::string Generate(const std::string& d) const;

  TempDir tmp_;
  bool ok_ = false;
  std::string failure_;
};

// Points the trust bundle at `file` for the life of the object.
class TrustBundle {
 public:
  explicit TrustBundle(const std::string& file);
  ~TrustBundle();

 private:
  std::string previous_;
};

}  // namespace crv::test
