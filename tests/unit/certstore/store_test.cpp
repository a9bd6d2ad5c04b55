// Opening stores of every kind, selection by subject and by encoding, and the
// directory stores on disk.
#include "platform/certstore/cert_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cert_fixtures.h"
#include "platform/certstore/status.h"

namespace crv::platform::certstore {
namespace {

using test::CertFixtures;
namespace fs = std::filesystem;

// The public key of a certificate or key file as openssl prints it (PEM).
std::string PublicKeyOf(const std::string& path, bool isCert, bool der = false) {
  // Keys are compared through openssl's printed public half: "x509 -pubkey" for certificates and
  // "pkey -pubout" for keys, with -inform DER when der is set.
  auto& fx = CertFixtures::Get();
  if (isCert) {
    return fx.Output({"openssl", "x509", "-in", path, "-inform", der ? "DER" : "PEM", "-noout", "-pubkey"});
  }
  return fx.Output({"openssl", "pkey", "-in", path, "-inform", der ? "DER" : "PEM", "-pubout"});
}

// Every successful row must yield the same two-certificate result, so the protection scheme only
// changes how the file is read. A wrong or missing password gives kErrInvalidPassword, and a plain
// certificate file gives kErrBadData.
TEST(OpenStore, PfxFilesInEveryProtection) {
  auto& fx = CertFixtures::Get();
  struct Case {
    const char* file;
    const char* password;
    int rc;
  } cases[] = {
      {"server.pfx", test::kPfxPassword, 0},
      {"legacy.pfx", test::kPfxPassword, 0},   // RC2-40 certificates, 3DES key
      {"empty.pfx", "", 0},                     // the empty password
      {"nopass.pfx", "", 0},                    // no password at all
      {"server.pfx", "wrong", static_cast<int>(kErrInvalidPassword)},
      {"server.pfx", "", static_cast<int>(kErrInvalidPassword)},
      {"empty.pfx", "wrong", static_cast<int>(kErrInvalidPassword)},
      {"server.crt", "", static_cast<int>(kErrBadData)},
  };
  std::string serverDer = fx.Der("server.crt");
  std::string caDer = fx.Der("ca.crt");
  for (const auto& c : cases) {
    CertStore store;
    ASSERT_EQ(CertStore::OpenPfx(fx.Read(c.file), c.password, store), c.rc) << c.file << " / " << c.password;
    // A failed open must leave the store empty, so no partial result is visible.
    if (c.rc != 0) {
      EXPECT_TRUE(store.empty()) << c.file;
      continue;
    }
    // Success means the leaf first, with its key and friendly name "server", then the CA without a
    // key; the leaf's chain holds only the CA's DER.
    ASSERT_EQ(store.certificates().size(), 2u) << c.file;
    const Certificate& leaf = store.certificates()[0];
    EXPECT_EQ(leaf.Der(), serverDer) << c.file;
    EXPECT_TRUE(leaf.HasPrivateKey()) << c.file;
    EXPECT_EQ(leaf.FriendlyName(), "server") << c.file;
    EXPECT_FALSE(store.certificates()[1].HasPrivateKey()) << c.file;
    EXPECT_EQ(leaf.ChainDer(), std::vector<std::string>{caDer}) << c.file;
  }
}

// Each key form must pair with rsa.crt; a wrong or missing password, and a key that belongs to
// another certificate, all give kErrBadKey.
TEST(OpenStore, PemWithEveryKeyForm) {
  auto& fx = CertFixtures::Get();
  std::string cert = fx.Read("rsa.crt");
  struct Case {
    const char* keyFile;
    const char* password;
    int rc;
  } cases[] = {
      {"rsa.key", "", 0},
      {"rsa.p8", "", 0},
      {"rsa-des3.key", test::kPemPassword, 0},
      {"rsa-aes.key", test::kPemPassword, 0},
      {"rsa-enc.p8", test::kPemPassword, 0},
      {"rsa.ssh", "", 0},
      {"rsa-enc.ssh", test::kPemPassword, 0},
      {"rsa-des3.key", "wrong", static_cast<int>(kErrBadKey)},
      {"rsa-des3.key", "", static_cast<int>(kErrBadKey)},
      {"rsa-enc.p8", "wrong", static_cast<int>(kErrBadKey)},
      {"rsa-enc.ssh", "wrong", static_cast<int>(kErrBadKey)},
      {"server.key", "", static_cast<int>(kErrBadKey)},  // a key of another certificate
  };
  // Every accepted key form must export to a key with this same public half.
  std::string expectecPub = PublicKeyOf(fx.Path("rsa.key"), false);
  ASSERT_FALSE(expectecPub.empty());
  for (const auto& c : cases) {
    // The store is reused for both orders and must hold exactly 1 certificate after the second
    // open, so OpenPem replaces the contents rather than appending.
    CertStore store;
    // Key before or after the certificate: the order does not matter.
    for (const std::string& text : {cert + fx.Read(c.keyFile), fx.Read(c.keyFile) + cert}) {
      ASSERT_EQ(CertStore::OpenPem(text, c.password, store), c.rc) << c.keyFile << " / " << c.password;
      if (c.rc != 0) continue;
      ASSERT_EQ(store.certificates().size(), 1u);
      const Certificate& got = store.certificates()[0];
      ASSERT_TRUE(got.HasPrivateKey()) << c.keyFile;
      // The exported key is the file's key: its public half matches.
      SecretBytes pkcs8;
      // The exported PKCS#8 is written out and read by openssl as DER, so the key is checked by an
      // outside parser rather than by the store's own decoding.
      ASSERT_EQ(got.PrivateKeyPkcs8(pkcs8), 0);
      std::string path = test::CertFixtures::Get().Path("exported.der");
      { std::ofstream(path, std::ios::binary) << pkcs8.value(); }
      EXPECT_EQ(PublicKeyOf(path, false, true), expectecPub) << c.keyFile;
    }
  }
}

TEST(OpenStore, PemWithoutKeyAndWithChain) {
  auto& fx = CertFixtures::Get();
  CertStore store;
  // Without a key the bundle gives three certificates, and the first one's chain is the two that
  // follow it, in file order.
  ASSERT_EQ(CertStore::OpenPem(fx.Read("via-inter.crt") + fx.Read("inter.crt") + fx.Read("ca.crt"), "", store), 0);
  ASSERT_EQ(store.certificates().size(), 3u);
  EXPECT_FALSE(store.certificates()[0].HasPrivateKey());
  EXPECT_EQ(store.certificates()[0].ChainDer(), (std::vector<std::string>{fx.Der("inter.crt"), fx.Der("ca.crt")}));

  // Text with no certificate block, even a valid key on its own, gives kErrBadCertificate.
  EXPECT_EQ(CertStore::OpenPem("no certificate here", "", store), static_cast<int>(kErrBadCertificate));
  EXPECT_EQ(CertStore::OpenPem(fx.Read("server.key"), "", store), static_cast<int>(kErrBadCertificate));
}

// Bare public keys become self-issued wrapper certificates, with subject and issuer "CN=pem_cert"
// and no private key.
TEST(OpenStore, PublicKeysBecomeWrapperCertificates) {
  auto& fx = CertFixtures::Get();
  std::string rsaPub = PublicKeyOf(fx.Path("rsa.key"), false);
  // -pubin is needed because ec-spki.pem holds only a public key.
  std::string ecPub = fx.Output({"openssl", "pkey", "-pubin", "-in", fx.Path("ec-spki.pem"), "-pubout"});
  ASSERT_FALSE(ecPub.empty());
  struct Case {
    const char* file;
    PublicKeyForm form;
    const std::string& pub;
  } cases[] = {
      {"rsa-pub.pem", PublicKeyForm::kPem, rsaPub},
      {"spki.pem", PublicKeyForm::kPem, rsaPub},
      {"rsa.ssh2", PublicKeyForm::kSsh2, rsaPub},
      {"rsa.openssh", PublicKeyForm::kSsh2, rsaPub},
      {"ec.ssh2", PublicKeyForm::kSsh2, ecPub},
  };
  for (const auto& c : cases) {
    CertStore store;
    ASSERT_EQ(CertStore::OpenPublicKey(fx.Read(c.file), c.form, store), 0) << c.file;
    ASSERT_EQ(store.certificates().size(), 1u);
    const Certificate& wrapper = store.certificates()[0];
    EXPECT_EQ(wrapper.SubjectText(), "CN=pem_cert");
    EXPECT_EQ(wrapper.IssuerText(), "CN=pem_cert");
    EXPECT_FALSE(wrapper.HasPrivateKey());
    std::string path = fx.Path("wrapper.der");
    { std::ofstream(path, std::ios::binary) << wrapper.Der(); }
    // The wrapper must carry the source key and, for every row including the EC key, show a
    // version 3 certificate with sha1WithRSAEncryption.
    EXPECT_EQ(PublicKeyOf(path, true, true), c.pub) << c.file;
    std::string text = fx.Output({"openssl", "x509", "-in", path, "-inform", "DER", "-noout", "-text"});
    EXPECT_NE(text.find("Version: 3"), std::string::npos) << text;
    EXPECT_NE(text.find("sha1WithRSAEncryption"), std::string::npos) << text;
  }
  CertStore store;
  // The form argument picks the parser: an SSH2 key read as PEM fails with kErrBadPublicKey
  // instead of being detected from its content.
  EXPECT_EQ(CertStore::OpenPublicKey("garbage", PublicKeyForm::kPem, store), static_cast<int>(kErrBadPublicKey));
  EXPECT_EQ(CertStore::OpenPublicKey(fx.Read("ec.ssh2"), PublicKeyForm::kPem, store),
            static_cast<int>(kErrBadPublicKey));
}

class SystemStoreTest : public ::testing::Test {
 protected:
  // Every test needs the shared fixtures to be ok(); user stores live under its userRoot.
  void SetUp() override {
    fx_ = &CertFixtures::Get();
    ASSERT_TRUE(fx_->ok());
  }
  // A user store with `files` (fixture names) copied in under new names.
  void MakeUserStore(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    // The target names fix the file order within the store and which key sits beside which
    // certificate, as c.key beside c.pem.
    std::string dir = fx_->userRoot() + "/" + name;
    fs::create_directories(dir);
    for (const auto& [from, to] : files) fs::copy_file(fx_->Path(from), dir + "/" + to, fs::copy_options::overwrite_existing);
  }
  CertFixtures* fx_ = nullptr;
};

TEST_F(SystemStoreTest, SelectionBySubject) {
  MakeUserStore("SEL", {{"client.crt", "a.crt"}, {"other.crt", "b.crt"}, {"server.crt", "c.pem"},
                        {"server.key", "c.key"}});
  CertStore store;
  // Created as "SEL" and opened as "sel", the store still matches. Four files give three
  // certificates because c.key is attached to c.pem rather than counted.
  ASSERT_EQ(CertStore::OpenSystem(StoreLocation::kCurrentUser, "sel", true, store), 0);
  ASSERT_EQ(store.certificates().size(), 3u);
  struct Case {
    const char* subject;
    const char* selects;  // fixture file, or "" for none
  } cases[] = {
      {"*", "client.crt"},                                  // the first in file order
      {"O=Corvane Tests, CN=other.example", "other.crt"},   // a full name
      {"O=Corvane Tests; CN=localhost", "server.crt"},      // another separator
      {"CN=localhost", "server.crt"},                       // not the full name: found as a part of one
      {"O=CORVANE TESTS, CN=CORVANE CLIENT", "client.crt"}, // the text without regard to case
      {"other.exam", "other.crt"},                          // a part of a name
      {"corvane", "client.crt"},                            // several contain it: the first
      {"CN=nobody", ""},
      {"*.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // A Certificate tests false when nothing matches. "*" picks the first in file order; otherwise
    // the text must equal a full name, with "," or ";" as separator, or be a case-insensitive part
    // of one. "*.example" is no wildcard, and "" matches nothing.
    Certificate got = store.SelectBySubject(c.subject);
    if (*c.selects == '\0') {
      EXPECT_FALSE(got) << c.subject;
    } else {
      EXPECT_EQ(got.Der(), fx_->Der(c.selects)) << c.subject;
    }
  }
  // The key that sits beside its certificate came along.
  EXPECT_TRUE(store.SelectBySubject("localhost").HasPrivateKey());
  EXPECT_FALSE(store.SelectBySubject("other").HasPrivateKey());
}

TEST_F(SystemStoreTest, LookupByEncoding) {
  MakeUserStore("ENC", {{"client.crt", "a.crt"}, {"server.crt", "b.crt"}, {"server.key", "b.key"}});
  CertStore store;
  ASSERT_EQ(CertStore::OpenSystem(StoreLocation::kCurrentUser, "ENC", true, store), 0);
  // Lookup compares the exact DER bytes: flipping the low bit of the last byte, or asking for a
  // certificate not in the store, finds nothing.
  Certificate got = store.FindByEncoding(fx_->Der("server.crt"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got.HasPrivateKey());
  EXPECT_FALSE(store.FindByEncoding(fx_->Der("other.crt")));
  std::string der = fx_->Der("server.crt");
  der.back() ^= 1;
  EXPECT_FALSE(store.FindByEncoding(der));
}

TEST_F(SystemStoreTest, OpeningNeverCreatesAndNamesStayInside) {
  CertStore store;
  // Opening a missing store fails with kErrFileNotFound and creates no directory.
  EXPECT_EQ(CertStore::OpenSystem(StoreLocation::kCurrentUser, "NOSUCH", true, store),
            static_cast<int>(kErrFileNotFound));
  EXPECT_FALSE(fs::exists(fx_->userRoot() + "/NOSUCH"));
  EXPECT_EQ(CertStore::OpenSystem(StoreLocation::kLocalMachine, "NOSUCH", true, store),
            static_cast<int>(kErrFileNotFound));

  // Names that would climb out of the root, or into another store, do not.
  for (const char* name : {"../ROOT", "..", "../../etc", "a/b", "/tmp"}) {
    // Each name containing ".." or "/" must map to a path directly under userRoot with no "/.."
    // after the root prefix. That mapped store does not exist yet, so opening it fails, while
    // CreateSystem makes exactly that directory.
    std::string path = CertStore::SystemStorePath(StoreLocation::kCurrentUser, name);
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(fx_->userRoot())) << name;
    EXPECT_EQ(path.find("/..", fx_->userRoot().size()), std::string::npos) << name;
    EXPECT_EQ(CertStore::OpenSystem(StoreLocation::kCurrentUser, name, true, store), static_cast<int>(kErrFileNotFound))
        << name;
    ASSERT_EQ(CertStore::CreateSystem(StoreLocation::kCurrentUser, name, store), 0) << name;
    EXPECT_TRUE(fs::is_directory(path)) << name;
  }
  // "../ROOT" must not have reached a ROOT beside the fixture root.
  EXPECT_FALSE(fs::exists(fx_->dir() + "/ROOT"));
  // Store names compare without regard to ASCII case.
  EXPECT_EQ(CertStore::SystemStorePath(StoreLocation::kCurrentUser, "My"),
            CertStore::SystemStorePath(StoreLocation::kCurrentUser, "MY"));
}

TEST_F(SystemStoreTest, AddWritesPrivateKeysForTheOwnerOnly) {
  CertStore pfx;
  ASSERT_EQ(CertStore::OpenPfx(fx_->Read("server.pfx"), test::kPfxPassword, pfx), 0);
  CertStore store;
  // CreateSystem makes the store directory with mode 0700.
  ASSERT_EQ(CertStore::CreateSystem(StoreLocation::kCurrentUser, "ADDED", store), 0);
  struct stat st;
  ASSERT_EQ(stat(store.directory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(store.Add(pfx.certificates()[0]), 0);
  ASSERT_EQ(store.Add(pfx.certificates()[1]), 0);
  // Adding the same certificate a second time replaces the first entry, so the count stays at 2.
  ASSERT_EQ(store.Add(pfx.certificates()[0]), 0);  // again: replaced, not repeated
  EXPECT_EQ(store.certificates().size(), 2u);

  // Entries are files named by thumbprint; only a certificate with a private key gets a .key file,
  // written with mode 0600.
  std::string base = store.directory() + "/" + pfx.certificates()[0].Thumbprint();
  ASSERT_EQ(stat((base + ".key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(store.directory() + "/" + pfx.certificates()[1].Thumbprint() + ".key"));

  // What was written opens again with its key.
  CertStore reopened;
  // A store opened through OpenSystem with true refuses both Add and Remove with kErrAccessDenied,
  // while the written key still loads with its certificate.
  ASSERT_EQ(CertStore::OpenSystem(StoreLocation::kCurrentUser, "added", true, reopened), 0);
  ASSERT_EQ(reopened.certificates().size(), 2u);
  Certificate leaf = reopened.FindByEncoding(fx_->Der("server.crt"));
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(leaf.HasPrivateKey());
  EXPECT_EQ(reopened.Add(leaf), static_cast<int>(kErrAccessDenied));  // opened read-only
  EXPECT_EQ(reopened.Remove(leaf), static_cast<int>(kErrAccessDenied));

  // Remove deletes both the .crt and the .key file; removing again gives kErrNotFound.
  ASSERT_EQ(store.Remove(pfx.certificates()[0]), 0);
  EXPECT_FALSE(fs::exists(base + ".key"));
  EXPECT_FALSE(fs::exists(base + ".crt"));
  EXPECT_EQ(store.Remove(pfx.certificates()[0]), static_cast<int>(kErrNotFound));
}

TEST_F(SystemStoreTest, RootHoldsItsDirectoryAndTheTrustBundle) {
  CertStore root;
  ASSERT_EQ(CertStore::OpenSystem(StoreLocation::kCurrentUser, "ROOT", true, root), 0);
  // ROOT merges its directory with the trust bundle; with the bundle empty, only the test CA is
  // present.
  ASSERT_EQ(root.certificates().size(), 1u);  // the test root; the bundle is empty
  EXPECT_EQ(root.certificates()[0].Der(), fx_->Der("ca.crt"));

  test::TrustBundle bundle(fx_->Path("bundle-ca.crt"));
  // The same store object goes from 1 to 2 certificates, not 3, so reopening replaces the
  // contents; directory entries come before bundle entries.
  ASSERT_EQ(CertStore::OpenSystem(StoreLocation::kCurrentUser, "root", true, root), 0);
  ASSERT_EQ(root.certificates().size(), 2u);
  EXPECT_EQ(root.certificates()[1].Der(), fx_->Der("bundle-ca.crt"));
  // The machine's ROOT exists even without a directory.
  ASSERT_EQ(CertStore::OpenSystem(StoreLocation::kLocalMachine, "ROOT", true, root), 0);
  EXPECT_EQ(root.certificates().size(), 1u);
}

}  // namespace
}  // namespace crv::platform::certstore
