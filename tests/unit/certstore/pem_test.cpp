// The PEM reader and the subject and issuer texts.
#include "platform/certstore/pem.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <functional>

#include "cert_fixtures.h"
#include "platform/certstore/cert_store.h"
#include "platform/certstore/certificate.h"
#include "platform/certstore/status.h"

namespace crv::platform::certstore {
namespace {

using test::CertFixtures;

TEST(PemDecode, BlockFramingAndLabels) {
  // "SGVsbG8=" is "Hello".
  struct Case {
    const char* name;
    std::string text;
    const char* label;
    bool strict;
    int rc;
    std::string out;
  } cases[] = {
      {"plain block", "-----BEGIN CERTIFICATE-----\nSGVsbG8=\n-----END CERTIFICATE-----\n", "CERTIFICATE", true, 0,
       "Hello"},
      {"CRLF lines", "-----BEGIN CERTIFICATE-----\r\nSGVs\r\nbG8=\r\n-----END CERTIFICATE-----\r\n", "CERTIFICATE",
       true, 0, "Hello"},
      {"lone CR lines", "-----BEGIN CERTIFICATE-----\rSGVs\rbG8=\r-----END CERTIFICATE-----\r", "CERTIFICATE", true, 0,
       "Hello"},
      {"text before the block", "subject=CN = x\nissuer=CN = y\n-----BEGIN CERTIFICATE-----\nSGVsbG8=\n-----END",
       "CERTIFICATE", true, 0, "Hello"},
      {"second block is not read", "-----BEGIN CERTIFICATE-----\nSGVsbG8=\n-----END CERTIFICATE-----\n"
       "-----BEGIN CERTIFICATE-----\nV29ybGQ=\n-----END CERTIFICATE-----\n", "CERTIFICATE", true, 0, "Hello"},
      {"label absent, strict", "-----BEGIN RSA PRIVATE KEY-----\nSGVsbG8=\n-----END", "CERTIFICATE", true,
       kErrPemLabelMissing, ""},
      {"label absent, lenient: whole text is base64", "SGVsbG8=", "CERTIFICATE", false, 0, "Hello"},
      {"a longer label does not stand for a shorter one", "-----BEGIN RSA PRIVATE KEY-----\nSGVsbG8=\n-----END",
       "PRIVATE KEY", true, kErrPemLabelMissing, ""},
      {"the shorter label is found where it stands alone",
       "-----BEGIN RSA PRIVATE KEY-----\nV29ybGQ=\n-----END RSA PRIVATE KEY-----\n"
       "-----BEGIN PRIVATE KEY-----\nSGVsbG8=\n-----END PRIVATE KEY-----\n", "PRIVATE KEY", true, 0, "Hello"},
      {"SSH2 framing and a continued header",
       "---- BEGIN SSH2 PUBLIC KEY ----\nComment: \"a long \\\ncomment\"\nx-tag: 1\nSGVsbG8=\n---- END SSH2 PUBLIC KEY ----\n",
       "SSH2 PUBLIC KEY", true, 0, "Hello"},
      {"binary input comes back unchanged", std::string("\x30\x82\x01\x00-----BEGIN CERTIFICATE-----", 31),
       "CERTIFICATE", true, 0, std::string("\x30\x82\x01\x00-----BEGIN CERTIFICATE-----", 31)},
      {"unknown DEK-Info algorithm", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
       "DEK-Info: IDEA-CBC,0011223344556677\n\nSGVsbG8=\n-----END", "RSA PRIVATE KEY", true,
       static_cast<int>(kErrBadKey), ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(PemDecode(c.text, c.label, "", c.strict, out), c.rc) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(PemDecode, EncryptedTraditionalKeysNeedTheirPassword) {
  auto& fx = CertFixtures::Get();
  std::string plain;
  ASSERT_EQ(PemDecode(fx.Read("rsa.key"), "RSA PRIVATE KEY", "", true, plain), 0);
  for (const char* file : {"rsa-des3.key", "rsa-aes.key"}) {
    std::string out;
    EXPECT_EQ(PemDecode(fx.Read(file), "RSA PRIVATE KEY", test::kPemPassword, true, out), 0) << file;
    EXPECT_EQ(out, plain) << file << ": decrypts to the same key bytes as the unencrypted file";
    EXPECT_NE(PemDecode(fx.Read(file), "RSA PRIVATE KEY", "wrong-pass", true, out), 0) << file;
    EXPECT_TRUE(out.empty()) << file;
  }
}

TEST(PemDecode, AllBlocksOfAFile) {
  auto& fx = CertFixtures::Get();
  std::vector<std::string> blocks;
  ASSERT_EQ(PemDecodeAll(fx.Read("server.crt") + fx.Read("server.key") + fx.Read("ca.crt"), "CERTIFICATE", blocks), 0);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], fx.Der("server.crt"));
  EXPECT_EQ(blocks[1], fx.Der("ca.crt"));
}

TEST(CertificateText, SubjectAndIssuerInX500Form) {
  auto& fx = CertFixtures::Get();
  struct Case {
    const char* file;
    const char* subject;
    const char* issuer;
  } cases[] = {
      {"server.crt", "O=Corvane Tests, CN=localhost", "C=US, O=Corvane Tests, CN=Corvane Test CA"},
      {"ca.crt", "C=US, O=Corvane Tests, CN=Corvane Test CA", "C=US, O=Corvane Tests, CN=Corvane Test CA"},
      // Quoting with doubled inner quotes, a multi-valued RDN joined by a
      // blank, and an attribute without a short key.
      // (The two values of one RDN are in their encoded order: DER sorts a set.)
      {"names.crt", "C=US, O=\"Say \"\"hi\"\", Inc.\", CN=b OU=a, OID.0.9.2342.19200300.100.1.1=odd",
       "C=US, O=\"Say \"\"hi\"\", Inc.\", CN=b OU=a, OID.0.9.2342.19200300.100.1.1=odd"},
  };
  for (const auto& c : cases) {
    Certificate cert;
    ASSERT_EQ(CertificateFromBytes(fx.Read(c.file), true, cert), 0) << c.file;
    EXPECT_EQ(cert.SubjectText(), c.subject) << c.file;
    EXPECT_EQ(cert.IssuerText(), c.issuer) << c.file;
  }
}

TEST(CertificateFromBytes, DerPemAndFailures) {
  auto& fx = CertFixtures::Get();
  std::string der = fx.Der("server.crt");
  struct Case {
    const char* name;
    std::string bytes;
    bool strict;
    int rc;
    bool cert;
  } cases[] = {
      {"PEM text", fx.Read("server.crt"), true, 0, true},
      {"DER bytes", der, true, 0, true},
      {"empty gives none", "", true, 0, false},
      {"a key, strict", fx.Read("server.key"), true, kErrPemLabelMissing, false},
      {"garbage, lenient", "not a certificate", false, static_cast<int>(kErrBadCertificate), false},
      {"DER with trailing bytes", der + "xx", true, static_cast<int>(kErrBadCertificate), false},
      {"truncated DER", der.substr(0, der.size() - 1), true, static_cast<int>(kErrBadCertificate), false},
  };
  for (const auto& c : cases) {
    Certificate cert;
    EXPECT_EQ(CertificateFromBytes(c.bytes, c.strict, cert), c.rc) << c.name;
    EXPECT_EQ(static_cast<bool>(cert), c.cert) << c.name;
    if (c.cert) {
      EXPECT_EQ(cert.Der(), der) << c.name;
    }
  }
}

}  // namespace
}  // namespace crv::platform::certstore

namespace crv::platform::certstore {
namespace {

// A TLS call reads the thread's OpenSSL error queue as its own; failures
// here must not leave entries behind.
TEST(OpenSslErrorQueue, FailuresLeaveItEmpty) {
  auto& fx = test::CertFixtures::Get();
  ASSERT_TRUE(fx.ok());
  ERR_clear_error();
  struct Case {
    const char* name;
    std::function<int()> run;
  } cases[] = {
      {"certificate bytes", [] { Certificate c; return CertificateFromBytes("-----BEGIN CERTIFICATE-----\nAAAA\n-----END", true, c); }},
      {"PFX, wrong password", [&] { CertStore s; return CertStore::OpenPfx(fx.Read("server.pfx"), "wrong", s); }},
      {"PFX, not one", [] { CertStore s; return CertStore::OpenPfx("\x30\x03\x02\x01\x05", "", s); }},
      {"PEM key, wrong password",
       [&] { CertStore s; return CertStore::OpenPem(fx.Read("rsa.crt") + fx.Read("rsa-enc.p8"), "wrong", s); }},
      {"public key", [] { CertStore s; return CertStore::OpenPublicKey("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END", PublicKeyForm::kPem, s); }},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.run(), 0) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace crv::platform::certstore
