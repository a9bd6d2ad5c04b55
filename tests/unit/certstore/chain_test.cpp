// The chain check and the SSL policy, and the peer certificate check with its
// texts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cert_fixtures.h"
#include "net/cert/peer_verify.h"
#include "platform/certstore/cert_store.h"
#include "platform/certstore/chain_policy.h"
#include "platform/certstore/status.h"

namespace crv::platform::certstore {
namespace {

using test::CertFixtures;

Certificate Load(const std::string& file, const std::vector<std::string>& companions = {}) {
  auto& fx = CertFixtures::Get();
  std::vector<std::string> ders;
  for (const auto& c : companions) ders.push_back(fx.Der(c));
  Certificate cert;
  EXPECT_EQ(Certificate::FromDerWithCompanions(fx.Der(file), ders, cert), 0) << file;
  return cert;
}

TEST(SslPolicy, StatusTable) {
  ASSERT_TRUE(CertFixtures::Get().ok());
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> companions;
    const char* host;
    AuthType type;
    std::uint32_t flags;
    std::uint32_t status;
  } cases[] = {
      {"good", "server.crt", {}, "localhost", AuthType::kServer, 0, kPolicyOk},
      {"good, by address", "server.crt", {}, "127.0.0.1", AuthType::kServer, 0, kPolicyOk},
      {"good, host name in another case", "server.crt", {}, "LOCALHOST", AuthType::kServer, 0, kPolicyOk},
      {"good, no host given", "server.crt", {}, "", AuthType::kServer, 0, kPolicyOk},
      {"address not in the certificate", "server.crt", {}, "127.0.0.2", AuthType::kServer, 0, kPolicyNameMismatch},
      {"wrong name", "other.crt", {}, "localhost", AuthType::kServer, 0, kPolicyNameMismatch},
      {"wrong name, invalid names ignored", "other.crt", {}, "localhost", AuthType::kServer, kIgnoreInvalidName,
       kPolicyOk},
      {"wrong name, no host name given to the check", "other.crt", {}, "localhost", AuthType::kServer, kNoHostName,
       kPolicyOk},
      {"wrong name, an unrelated flag", "other.crt", {}, "localhost", AuthType::kServer, kAllowUnknownCa,
       kPolicyNameMismatch},
      {"expired", "expired.crt", {}, "localhost", AuthType::kServer, 0, kPolicyExpired},
      {"expired, validity ignored", "expired.crt", {}, "localhost", AuthType::kServer, kIgnoreNotTimeValid, kPolicyOk},
      {"untrusted root", "self.crt", {}, "localhost", AuthType::kServer, 0, kPolicyUntrustedRoot},
      {"untrusted root allowed", "self.crt", {}, "localhost", AuthType::kServer, kAllowUnknownCa, kPolicyOk},
      {"untrusted root allowed, name still checked", "self.crt", {}, "example.org", AuthType::kServer,
       kAllowUnknownCa, kPolicyNameMismatch},
      {"the root outranks the name", "self.crt", {}, "example.org", AuthType::kServer, 0, kPolicyUntrustedRoot},
      {"intermediate missing", "via-inter.crt", {}, "localhost", AuthType::kServer, 0, kPolicyChaining},
      {"intermediate sent by the peer", "via-inter.crt", {"inter.crt"}, "localhost", AuthType::kServer, 0, kPolicyOk},
      {"a peer's root is no trust anchor", "self.crt", {"self.crt"}, "localhost", AuthType::kServer, 0,
       kPolicyUntrustedRoot},
      {"client certificate for client use", "client.crt", {}, "", AuthType::kClient, 0, kPolicyOk},
      {"server certificate for client use", "server.crt", {}, "", AuthType::kClient, 0, kPolicyWrongUsage},
      {"client certificate for server use", "client.crt", {}, "", AuthType::kServer, 0, kPolicyWrongUsage},
      {"wrong usage ignored", "client.crt", {}, "", AuthType::kServer, kIgnoreWrongUsage, kPolicyOk},
      {"unknown critical extension", "critical.crt", {}, "localhost", AuthType::kServer, 0, kPolicyCritical},
  };
  for (const auto& c : cases) {
    PolicyRequest request;
    request.cert = Load(c.file, c.companions);
    request.host = c.host;
    request.type = c.type;
    request.flags = c.flags;
    std::uint32_t status = 0xdead;
    ASSERT_EQ(CheckSslPolicy(request, status), 0) << c.name;
    EXPECT_EQ(status, c.status) << c.name << std::hex << ": got 0x" << status;
  }
}

TEST(SslPolicy, TrustBundleRootsAreTrusted) {
  auto& fx = CertFixtures::Get();
  PolicyRequest request;
  request.cert = Load("bundle-leaf.crt");
  request.host = "localhost";
  std::uint32_t status = 0;
  ASSERT_EQ(CheckSslPolicy(request, status), 0);
  EXPECT_EQ(status, kPolicyChaining);  // its issuer is nowhere to be found
  {
    test::TrustBundle bundle(fx.Path("bundle-ca.crt"));
    ASSERT_EQ(CheckSslPolicy(request, status), 0);
    EXPECT_EQ(status, kPolicyOk);
  }
  ASSERT_EQ(CheckSslPolicy(request, status), 0);
  EXPECT_EQ(status, kPolicyChaining) << "the bundle is read again when it changes";
}

// Roots in a hashed directory (SSL_CERT_DIR, ':' between several) are found
// by the name hash of the issuer.
TEST(SslPolicy, HashedDirectoryRootsAreTrusted) {
  auto& fx = CertFixtures::Get();
  namespace fs = std::filesystem;
  std::string hash = fx.Output({"openssl", "x509", "-hash", "-noout", "-in", fx.Path("bundle-ca.crt")});
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  ASSERT_EQ(hash.size(), 8u) << hash;
  const std::string hashed = fx.Path("hashed");
  fs::create_directories(hashed);
  fs::copy_file(fx.Path("bundle-ca.crt"), hashed + "/" + hash + ".0", fs::copy_options::overwrite_existing);

  PolicyRequest request;
  request.cert = Load("bundle-leaf.crt");
  request.host = "localhost";
  const std::string previous = std::getenv("SSL_CERT_DIR") != nullptr ? std::getenv("SSL_CERT_DIR") : "";
  for (const std::string& dirs : {hashed, fx.Path("no-hash-dir") + ":" + hashed}) {
    setenv("SSL_CERT_DIR", dirs.c_str(), 1);
    std::uint32_t status = 0xdead;
    ASSERT_EQ(CheckSslPolicy(request, status), 0);
    EXPECT_EQ(status, kPolicyOk) << dirs;
  }
  setenv("SSL_CERT_DIR", previous.c_str(), 1);
  std::uint32_t status = 0xdead;
  ASSERT_EQ(CheckSslPolicy(request, status), 0);
  EXPECT_EQ(status, kPolicyChaining) << "the directory no longer named";
}

// The decoded intermediates belong to each certificate: a leaf that comes
// next with other companions (or none) is judged by those alone.
TEST(SslPolicy, EachCertificateIsJudgedByItsOwnIntermediates) {
  ASSERT_TRUE(CertFixtures::Get().ok());
  struct Case {
    const char* name;
    std::vector<std::string> companions;
    bool ok;
    std::size_t chainLength;
  } cases[] = {
      {"right intermediate", {"inter.crt"}, true, 1},
      {"none", {}, false, 0},
      {"same name, other key", {"inter-twin.crt"}, false, 0},
      {"right one again", {"inter.crt"}, true, 1},
      {"twin first, then the right one", {"inter-twin.crt", "inter.crt"}, true, 1},
      {"unrelated root only", {"bundle-ca.crt"}, false, 0},
  };
  for (const auto& c : cases) {
    PolicyRequest request;
    request.cert = Load("via-inter.crt", c.companions);
    request.host = "localhost";
    std::uint32_t status = 0xdead;
    ASSERT_EQ(CheckSslPolicy(request, status), 0) << c.name;
    if (c.ok) {
      EXPECT_EQ(status, kPolicyOk) << c.name << std::hex << ": got 0x" << status;
    } else {
      EXPECT_NE(status, kPolicyOk) << c.name;
      EXPECT_NE(status, 0xdeadu) << c.name;
    }
    std::vector<std::string> chain = request.cert.ChainDer();
    ASSERT_EQ(chain.size(), c.chainLength) << c.name;
    if (!chain.empty()) {
      EXPECT_EQ(chain[0], CertFixtures::Get().Der("inter.crt")) << c.name;
    }
  }
}

// Companions that are no certificate are dropped, with the decoded copies
// kept in step with the encodings.
TEST(SslPolicy, UndecodableCompanionsAreDropped) {
  auto& fx = CertFixtures::Get();
  std::string inter = fx.Der("inter.crt");
  std::vector<std::string> companions = {"not a certificate", inter + "x", inter};
  Certificate cert;
  ASSERT_EQ(Certificate::FromDerWithCompanions(fx.Der("via-inter.crt"), companions, cert), 0);
  ASSERT_EQ(cert.CompanionsDer().size(), 1u);
  EXPECT_EQ(cert.CompanionsDer()[0], inter);
  PolicyRequest request;
  request.cert = cert;
  request.host = "localhost";
  std::uint32_t status = 0xdead;
  ASSERT_EQ(CheckSslPolicy(request, status), 0);
  EXPECT_EQ(status, kPolicyOk);
}

// A root put into (or taken from) a ROOT store directory counts once the
// documented interval has passed since the roots were last looked at.
TEST(SslPolicy, RootStoreChangesAreSeenAfterTheRecheckInterval) {
  auto& fx = CertFixtures::Get();
  ASSERT_TRUE(fx.ok());
  namespace fs = std::filesystem;
  const fs::path rootDir = fs::path(fx.machineRoot()) / "ROOT";
  const fs::path added = rootDir / "bundle-ca.crt";
  PolicyRequest request;
  request.cert = Load("bundle-leaf.crt");
  request.host = "localhost";
  auto statusNow = [&] {
    std::uint32_t status = 0xdead;
    EXPECT_EQ(CheckSslPolicy(request, status), 0);
    return status;
  };
  const auto pause = kTrustedRootsRecheck + std::chrono::milliseconds(200);

  ASSERT_EQ(statusNow(), kPolicyChaining);
  fs::create_directories(rootDir);
  fs::copy_file(fx.Path("bundle-ca.crt"), added, fs::copy_options::overwrite_existing);
  std::this_thread::sleep_for(pause);
  EXPECT_EQ(statusNow(), kPolicyOk) << "a root added to the machine's ROOT store";

  fs::remove(added);
  std::this_thread::sleep_for(pause);
  EXPECT_EQ(statusNow(), kPolicyChaining) << "a root taken out again";

  // A file of the store rewritten in place: the directory itself keeps its times.
  const fs::path rewritten = rootDir / "rewritten.crt";
  fs::copy_file(fx.Path("inter.crt"), rewritten);
  std::this_thread::sleep_for(pause);
  ASSERT_EQ(statusNow(), kPolicyChaining);
  {
    std::ofstream(rewritten, std::ios::binary | std::ios::trunc) << fx.Read("bundle-ca.crt");
  }
  std::this_thread::sleep_for(pause);
  EXPECT_EQ(statusNow(), kPolicyOk) << "a store file rewritten with the root";
  fs::remove(rewritten);
  std::this_thread::sleep_for(pause);
  ASSERT_EQ(statusNow(), kPolicyChaining);

  // The store directory replaced by another one holding the root.
  fs::remove_all(rootDir);
  fs::create_directories(rootDir);
  fs::copy_file(fx.Path("bundle-ca.crt"), added);
  std::this_thread::sleep_for(pause);
  EXPECT_EQ(statusNow(), kPolicyOk) << "a new directory in the old one's place";
  fs::remove_all(rootDir);
  std::this_thread::sleep_for(pause);
  EXPECT_EQ(statusNow(), kPolicyChaining) << "the directory gone";
}

TEST(VerifyPeerCertificate, CodesAndTexts) {
  ASSERT_TRUE(CertFixtures::Get().ok());
  const std::string caText = "C=US, O=Corvane Tests, CN=Corvane Test CA";
  struct Case {
    const char* name;
    const char* file;
    std::string host;
    int type;
    std::uint32_t flags;
    Rc rc;
    const char* status;
  } cases[] = {
      {"accepted", "server.crt", "localhost", net::kAuthServer, 0, 0, "OK"},
      {"wrong name", "other.crt", "localhost", net::kAuthServer, 0, static_cast<Rc>(0x800B010F),
       "[0x800b010f] The certificate's CN name does not match the passed value."},
      {"wrong name, no host name given", "other.crt", "localhost", net::kAuthServer, 0x80000000u, 0, "OK"},
      {"untrusted", "self.crt", "localhost", net::kAuthServer, 0, static_cast<Rc>(0x800B0109),
       "[0x800b0109] A certification chain processed correctly but terminated in a root certificate not trusted "
       "by the trust provider."},
      {"expired", "expired.crt", "localhost", net::kAuthServer, 0, static_cast<Rc>(0x800B0101),
       "[0x800b0101] A required certificate is not within its validity period."},
      {"client check", "client.crt", "", net::kAuthClient, 0, 0, "OK"},
      {"a value without a message", "critical.crt", "localhost", net::kAuthServer, 0, static_cast<Rc>(0x800B0105),
       "[0x800b0105] (unknown status code)"},
      {"host not valid text", "server.crt", "local\xffhost", net::kAuthServer, 0, net::kErrCertServerName,
       "Server name does not match server certificate."},
  };
  for (const auto& c : cases) {
    ErrorState err;
    net::PeerCertInfo info;
    Certificate cert = Load(c.file);
    EXPECT_EQ(net::VerifyPeerCertificate(cert, c.host, c.type, c.flags, info, err), c.rc) << c.name;
    EXPECT_EQ(info.status, c.status) << c.name;
    EXPECT_EQ(info.subject, cert.SubjectText()) << c.name;
    EXPECT_EQ(info.issuer, std::string(c.file) == "self.crt" ? "CN=localhost" : caText) << c.name;
    EXPECT_TRUE(err.text.empty()) << c.name;
  }
}

TEST(VerifyPeerCertificate, NoCertificateIsAChainFailure) {
  ErrorState err;
  net::PeerCertInfo info;
  EXPECT_EQ(net::VerifyPeerCertificate(Certificate(), "localhost", net::kAuthServer, 0, info, err), net::kErrCertChain);
  EXPECT_EQ(err.text, "can't get certificate chain (error 0x8009310b).");
  EXPECT_EQ(info.status, err.text);
}

}  // namespace
}  // namespace crv::platform::certstore
