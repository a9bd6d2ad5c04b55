// The server certificate check when servers send intermediate CAs: one
// client that meets the same server certificate with different
// intermediates judges each connection by what that server sent, and a root
// put into a ROOT store directory is trusted by the connections that start
// once the store's recheck interval has passed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/certstore/chain_policy.h"
#include "support/peer_process.h"
#include "support/ssl/recording_ssl_client.h"
#include "support/ssl/tls_peers.h"

namespace crv::test {
namespace {

// The status text every failed chain check in this file is compared against; a passing check
// reports "OK" instead.
constexpr const char* kTextBrokenChain = "[0x800b010a] A chain of certificates was not correctly created.";

// Each test gets its own TempDir, where the openssl helpers below write keys, requests and
// certificates, while pki_ supplies the shared CA whose ca.pem and ca.key sign the first test's
// intermediates.
class SslChainPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    CRV_REQUIRE_PROGRAM(openssl, "openssl");
    CRV_REQUIRE_PROGRAM(stdbuf, "stdbuf");
    std::string error;
    // On failure Get leaves a reason in error, which the assertion prints; a fatal failure here
    // stops the test before any certificate is made.
    pki_ = SslTestPki::Get(error);
    ASSERT_NE(pki_, nullptr) << error;
    dir_.Write("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    dir_.Write("leaf.ext",
               "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
               "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  }

  // Runs a shell command in the test's directory.
  void Sh(const std::string& command) {
    // The command runs inside the test directory with all its output appended to tools.log, so a
    // failing step prints the log of every tool run so far. An ASSERT failure here leaves only Sh;
    // the caller runs on, but the test is already marked failed.
    std::string line = "cd '" + dir_.path() + "' && " + command + " >>tools.log 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command << "\n" << ReadFile(dir_.File("tools.log"));
  }
  void Key(const std::string& name) {
    // Every certificate gets its own fresh P-256 key, written as name.key.
    Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + name + ".key");
  }
  // name.pem with `subject`, issued by issuerPem/issuerKey with the extensions of `ext`.
  void Issue(const std::string& name, const std::string& subject, const std::string& issuerPem,
             const std::string& issuerKey, const std::string& ext) {
    Key(name);
    Sh("openssl req -new -key " + name + ".key -subj '" + subject + "' -out " + name + ".csr");
    // The issued certificate is valid for 30 days, and ext decides whether it is a CA or a server
    // leaf.
    Sh("openssl x509 -req -in " + name + ".csr -CA '" + issuerPem + "' -CAkey '" + issuerKey +
       "' -CAcreateserial -days 30 -extfile " + ext + " -out " + name + ".pem");
  }
  void SelfSignedCa(const std::string& name, const std::string& subject) {
    Key(name);
    // A self-signed root: the two -addext options give it the same CA extensions that ca.ext gives
    // issued intermediates.
    Sh("openssl req -x509 -new -key " + name + ".key -subj '" + subject + "' -days 30 -addext "
       "'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' -out " + name + ".pem");
  }
  // Absolute path of a file in the test directory, for arguments used outside the cd that Sh does.
  std::string Path(const std::string& name) const { return dir_.File(name); }

  // With an empty chain the server sends only the leaf; otherwise chain.pem goes out as the
  // intermediate. Check's "ping" is answered as "gnip".
  void StartEcho(SServer& server, const std::string& leaf, const std::string& chain = {}) {
    std::vector<std::string> args = {"-cert", Path(leaf + ".pem"), "-key", Path(leaf + ".key"), "-rev"};
    if (!chain.empty()) args.insert(args.end(), {"-cert_chain", Path(chain + ".pem")});
    ASSERT_TRUE(server.Start(args)) << server.failure();
  }

  // Connects, takes the check's status, and closes again.
  std::string Check(RecordingSslClient& client, int port, Rc expectConnected) {
    // Lets Check tell whether this connection added exactly one authentication record, instead of
    // reading one left by an earlier connection.
    const size_t before = client.authentications.size();
    EXPECT_EQ(client.Connect("localhost", port), expectConnected) << ::testing::PrintToString(client.events);
    // Only a connected session carries traffic: the echo proves data flows, then
    // SetConnected(false) closes it.
    if (expectConnected == 0) {
      EXPECT_EQ(client.Send("ping\n"), 0);
      EXPECT_EQ(client.WaitForText("gnip"), 0);
      EXPECT_EQ(client.SetConnected(false), 0);
    }
    // Both paths wait for the socket to close, so the next Check starts from a closed client.
    EXPECT_EQ(client.WaitUntil([&] { return !client.socketOpen(); }), 0);
    // When the count did not grow by exactly one, this marker makes the caller's status comparison
    // fail visibly.
    if (client.authentications.size() != before + 1) return "(no check)";
    return client.authentications.back().status;
  }

  const SslTestPki* pki_ = nullptr;
  TempDir dir_;
};

TEST_F(SslChainPeer, SameLeafWithOtherIntermediatesIsJudgedPerConnection) {
  const std::string caPem = pki_->Path("ca.pem"), caKey = pki_->Path("ca.key");
  Issue("inter", "/CN=Chain Test Intermediate/O=Test", caPem, caKey, "ca.ext");
  // Same name as the real intermediate, own key: it issued nothing.
  Issue("twin", "/CN=Chain Test Intermediate/O=Test", caPem, caKey, "ca.ext");
  // The leaf is signed with inter.key, so only inter.pem completes its chain; twin shares the
  // subject but not the key.
  Issue("leaf", "/CN=localhost", Path("inter.pem"), Path("inter.key"), "leaf.ext");

  SServer withInter, withTwin, alone;
  StartEcho(withInter, "leaf", "inter");
  StartEcho(withTwin, "leaf", "twin");
  StartEcho(alone, "leaf");
  // Good steps follow each bad one on the same client, so a verdict carried over from the previous
  // connection would show as a wrong status; connected is the Connect result expected for that
  // step.
  struct Step {
    const char* name;
    SServer* server;
    Rc connected;
    bool ok;
  } steps[] = {
      {"intermediate sent", &withInter, 0, true},
      {"a same-named impostor sent", &withTwin, 276, false},
      {"the right one again", &withInter, 0, true},
      {"nothing sent", &alone, 276, false},
      {"and once more the right one", &withInter, 0, true},
  };
  RecordingSslClient client;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::string status = Check(client, step.server->port(), step.connected);
    EXPECT_EQ(status, step.ok ? "OK" : kTextBrokenChain);
  }
}

TEST_F(SslChainPeer, RootAddedToTheMachineStoreIsTrustedAfterTheRecheckInterval) {
  // root2 is made here rather than taken from pki_, so the client cannot know it until the file is
  // put into the store.
  SelfSignedCa("root2", "/CN=Second Test Root/O=Test");
  Issue("inter2", "/CN=Second Test Intermediate/O=Test", Path("root2.pem"), Path("root2.key"), "ca.ext");
  Issue("leaf2", "/CN=localhost", Path("inter2.pem"), Path("inter2.key"), "leaf.ext");
  SServer server;
  StartEcho(server, "leaf2", "inter2");

  namespace fs = std::filesystem;
  // The store's location comes from the environment; the test stops rather than write elsewhere
  // when it is unset.
  const char* machineHome = std::getenv("CORVANE_MACHINE_CERT_HOME");
  ASSERT_NE(machineHome, nullptr);
  const fs::path rootDir = fs::path(machineHome) / "ROOT";
  // The recheck interval plus a 200 ms margin, so the store has rechecked before the next
  // connection starts.
  const auto pause = platform::certstore::kTrustedRootsRecheck + std::chrono::milliseconds(200);

  RecordingSslClient client;
  EXPECT_EQ(Check(client, server.port(), 276), kTextBrokenChain) << "the root is not known yet";
  fs::create_directories(rootDir);
  // overwrite_existing keeps copy_file from throwing when a root2.crt from an earlier run is still
  // there.
  fs::copy_file(Path("root2.pem"), rootDir / "root2.crt", fs::copy_options::overwrite_existing);
  std::this_thread::sleep_for(pause);
  EXPECT_EQ(Check(client, server.port(), 0), "OK") << "the root added to the store";
  // Removing the file and waiting again shows the store also drops a root it had picked up.
  fs::remove(rootDir / "root2.crt");
  std::this_thread::sleep_for(pause);
  EXPECT_EQ(Check(client, server.port(), 276), kTextBrokenChain) << "the root taken out again";
  // The ROOT directory itself goes too, so later tests see the store as before.
  fs::remove_all(rootDir);
}

}  // namespace
}  // namespace crv::test
