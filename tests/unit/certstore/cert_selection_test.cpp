// Choosing a connection's certificate through its properties: store type,
// store, password, subject and encoded certificate, with the codes and texts
// a host sees.
#include "net/cert/cert_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cert_fixtures.h"

namespace crv::net {
namespace {

using test::CertFixtures;
namespace fs = std::filesystem;

class CertSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = &CertFixtures::Get();
    ASSERT_TRUE(fx_->ok());
  }
  // Sets type, password, store and subject in the order a host does.
  Rc Select(int type, const std::string& store, const std::string& password, const std::string& subject) {
    sel_.SetStoreType(type);
    sel_.SetStorePassword(password);
    Rc rc = sel_.SetStore(store);
    if (rc != 0) return rc;
    return sel_.SetSubject(subject);
  }

  CertFixtures* fx_ = nullptr;
  ErrorState err_;
  CertSelection sel_{err_};
};

TEST_F(CertSelectionTest, EveryStoreTypeSelects) {
  // The key text itself once it is 512 bytes or longer: a header line makes it so.
  std::string longSsh2 = fx_->Read("rsa.ssh2");
  longSsh2.insert(longSsh2.find('\n') + 1, "x-note: " + std::string(40, 'n') + "\n");
  ASSERT_GE(longSsh2.size(), 512u);
  struct Case {
    const char* name;
    int type;
    std::string store;
    const char* password;
    const char* subject;
    const char* selectedSubject;
    bool key;
  } cases[] = {
      {"PFX file", 2, fx_->Path("server.pfx"), test::kPfxPassword, "*", "O=Corvane Tests, CN=localhost", true},
      {"PFX blob, CA by name", 3, fx_->Read("server.pfx"), test::kPfxPassword, "Corvane Test CA",
       "C=US, O=Corvane Tests, CN=Corvane Test CA", false},
      {"PFX blob without password", 3, fx_->Read("nopass.pfx"), "", "*", "O=Corvane Tests, CN=localhost", true},
      {"PEM file", 6, fx_->Path("rsa-des3.pem"), test::kPemPassword, "*", "O=Corvane Tests, CN=Corvane RSA", true},
      {"PEM blob", 7, fx_->Read("rsa.crt") + fx_->Read("rsa.p8"), "", "Corvane RSA",
       "O=Corvane Tests, CN=Corvane RSA", true},
      {"public key file", 8, fx_->Path("rsa-pub.pem"), "", "*", "CN=pem_cert", false},
      {"public key blob", 9, fx_->Read("spki.pem"), "", "pem_cert", "CN=pem_cert", false},
      {"SSH2 key file", 10, fx_->Path("ec.ssh2"), "", "*", "CN=pem_cert", false},
      {"SSH2 key text of 512 bytes or more", 10, longSsh2, "", "*", "CN=pem_cert", false},
      {"user store", 0, "SELECT", "", "*", "O=Corvane Tests, CN=localhost", true},
      {"machine store", 1, "SELECT", "", "Corvane Client", "O=Corvane Tests, CN=Corvane Client", false},
  };
  fx_->Write("rsa-des3.pem", fx_->Read("rsa.crt") + fx_->Read("rsa-des3.key"));
  fs::create_directories(fx_->userRoot() + "/SELECT");
  fs::copy_file(fx_->Path("server.crt"), fx_->userRoot() + "/SELECT/s.crt", fs::copy_options::overwrite_existing);
  fs::copy_file(fx_->Path("server.key"), fx_->userRoot() + "/SELECT/s.key", fs::copy_options::overwrite_existing);
  fs::create_directories(fx_->machineRoot() + "/SELECT");
  fs::copy_file(fx_->Path("client.crt"), fx_->machineRoot() + "/SELECT/c.crt", fs::copy_options::overwrite_existing);

  for (const auto& c : cases) {
    err_.Clear();
    ASSERT_EQ(Select(c.type, c.store, c.password, c.subject), 0) << c.name << ": " << err_.text;
    ASSERT_TRUE(sel_.cert()) << c.name << ": " << err_.text;
    EXPECT_EQ(sel_.subject(), c.selectedSubject) << c.name;
    EXPECT_EQ(sel_.cert().HasPrivateKey(), c.key) << c.name;
    EXPECT_EQ(sel_.encoded(), sel_.cert().Der()) << c.name;
    EXPECT_TRUE(err_.text.empty()) << c.name << ": " << err_.text;
  }
}

TEST_F(CertSelectionTest, FailuresAndTheirTexts) {
  struct Case {
    const char* name;
    int type;
    std::string store;
    const char* password;
    Rc rc;
    const char* text;
  } cases[] = {
      {"PFX, wrong password", 2, fx_->Path("server.pfx"), "wrong", kErrCertStoreOpen,
       "The certificate store could not be opened (0x56)."},
      {"PFX file missing", 2, fx_->Path("missing.pfx"), "", kErrCertStoreOpen,
       "The certificate store could not be opened (0x2)."},
      {"PFX blob not a PFX", 3, "not a pfx", "", kErrCertStoreOpen,
       "The certificate store could not be opened (0x80090005)."},
      {"PEM file missing", 6, fx_->Path("missing.pem"), "", kErrCertStoreOpen,
       "The certificate file could not be opened."},
      {"PEM, wrong key password", 7, fx_->Read("rsa.crt") + fx_->Read("rsa-des3.key"), "wrong", kErrCertStoreOpen,
       "Could not import key"},
      {"PEM without certificate", 7, fx_->Read("rsa.key"), "", kErrCertStoreOpen,
       "The certificate could not be decoded"},
      {"public key file missing", 8, fx_->Path("missing.pub"), "", kErrCertStoreOpen,
       "The public key file could not be opened."},
      {"public key unreadable", 9, "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n", "",
       kErrCertStoreOpen, "Can't export public key"},
      {"user store missing", 0, "NOT-THERE", "", kErrCertStoreOpen,
       "The certificate store could not be opened (0x2)."},
      {"machine store missing", 1, "NOT-THERE", "", kErrCertStoreOpen,
       "The certificate store could not be opened (0x2)."},
      {"type 4", 4, "MY", "", kErrCertStoreType, "Unknown or unsupported certificate store type."},
      {"type 5", 5, "MY", "", kErrCertStoreType, "Unknown or unsupported certificate store type."},
      {"type 11", 11, "MY", "", kErrCertStoreType, "Unknown or unsupported certificate store type."},
      {"type -1", -1, "MY", "", kErrCertStoreType, "Unknown or unsupported certificate store type."},
  };
  for (const auto& c : cases) {
    // A certificate from before must not survive a failed reload.
    ASSERT_EQ(Select(2, fx_->Path("server.pfx"), test::kPfxPassword, "*"), 0);
    ASSERT_TRUE(sel_.cert());
    err_.Clear();
    EXPECT_EQ(Select(c.type, c.store, c.password, "*"), c.rc) << c.name;
    EXPECT_EQ(err_.text, c.text) << c.name;
    EXPECT_FALSE(sel_.cert()) << c.name;
    EXPECT_EQ(err_.text.find("wrong"), std::string::npos) << c.name << ": no password in texts";
  }
  EXPECT_FALSE(fs::exists(fx_->userRoot() + "/NOT-THERE"));
}

TEST_F(CertSelectionTest, NoMatchingSubjectIsNotAFailure) {
  ASSERT_EQ(Select(2, fx_->Path("server.pfx"), test::kPfxPassword, "CN=nobody"), 0);
  EXPECT_FALSE(sel_.cert());
  EXPECT_EQ(sel_.subject(), "");
  EXPECT_EQ(err_.text, "The certificate could not be found (0x80092004).");
}

TEST_F(CertSelectionTest, EmptyStoreOrSubjectSelectsNothing) {
  ASSERT_EQ(Select(2, fx_->Path("server.pfx"), test::kPfxPassword, "*"), 0);
  ASSERT_TRUE(sel_.cert());
  EXPECT_EQ(sel_.SetStore(""), 0);
  EXPECT_FALSE(sel_.cert());
  EXPECT_TRUE(err_.text.empty());
  EXPECT_EQ(sel_.SetStore(fx_->Path("server.pfx")), 0);
  EXPECT_EQ(sel_.SetSubject(""), 0);
  EXPECT_FALSE(sel_.cert());
}

TEST_F(CertSelectionTest, EncodedCertificateFindsItsKeyInTheStore) {
  sel_.SetStoreType(2);
  sel_.SetStorePassword(test::kPfxPassword);
  ASSERT_EQ(sel_.SetStore(fx_->Path("server.pfx")), 0);

  // PEM text of a certificate in the store: the store's copy, with its key.
  ASSERT_EQ(sel_.SetEncoded(fx_->Read("server.crt")), 0);
  ASSERT_TRUE(sel_.cert());
  EXPECT_TRUE(sel_.cert().HasPrivateKey());
  EXPECT_EQ(sel_.subject(), "O=Corvane Tests, CN=localhost");
  EXPECT_EQ(sel_.encoded(), fx_->Der("server.crt"));

  // DER of a certificate that is not there: released, subject cleared.
  ASSERT_EQ(sel_.SetEncoded(fx_->Der("other.crt")), 0);
  EXPECT_FALSE(sel_.cert());
  EXPECT_EQ(sel_.subject(), "");
  EXPECT_EQ(err_.text, "The certificate could not be found (0x80092004).");

  // Not a certificate at all.
  EXPECT_EQ(sel_.SetEncoded("garbage"), kErrCertDecode);
  EXPECT_EQ(err_.text, "The certificate could not be decoded");

  // Without a store the certificate is simply taken, without a key.
  ASSERT_EQ(sel_.SetStore(""), 0);
  ASSERT_EQ(sel_.SetEncoded(fx_->Read("other.crt")), 0);
  ASSERT_TRUE(sel_.cert());
  EXPECT_FALSE(sel_.cert().HasPrivateKey());
  EXPECT_EQ(sel_.subject(), "O=Corvane Tests, CN=other.example");

  // The store cannot be opened: 271.
  sel_.SetStorePassword("wrong");
  sel_.SetStoreType(2);
  ASSERT_EQ(sel_.SetSubject(""), 0);
  ASSERT_EQ(sel_.SetStore(fx_->Path("server.pfx")), 0);  // no subject: nothing opened yet
  EXPECT_EQ(sel_.SetEncoded(fx_->Read("server.crt")), kErrCertStoreOpen);
  EXPECT_EQ(err_.text, "The certificate store could not be opened (0x56).");
}

TEST(CertFromBytes, CodesForTheAcceptedServerCertificate) {
  auto& fx = CertFixtures::Get();
  ErrorState err;
  platform::certstore::Certificate cert;
  EXPECT_EQ(CertFromBytes(fx.Read("server.crt"), false, cert, err), 0);
  EXPECT_TRUE(cert);
  EXPECT_EQ(CertFromBytes("", false, cert, err), 0);
  EXPECT_FALSE(cert);
  EXPECT_EQ(CertFromBytes("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false, cert, err),
            kErrCertDecode);
  EXPECT_EQ(err.text, "The certificate could not be decoded");
  err.Clear();
  EXPECT_EQ(CertFromBytes(fx.Read("server.key"), true, cert, err), kErrPemLabelMissing);
  EXPECT_TRUE(err.text.empty());
}

}  // namespace
}  // namespace crv::net
