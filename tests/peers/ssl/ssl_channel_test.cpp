// The TLS engine on its own: two SslChannels, client and server, joined in
// memory by users whose "socket" takes as many bytes per send as the test
// says and delivers them in pieces of the size the test says. Covers the
// server's handshake step with its client-certificate verdict, a first
// client step that cannot produce anything, the send queue when the socket
// takes little, and records fed one byte at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "net/ssl_channel.h"
#include "platform/certstore/cert_store.h"
#include "platform/certstore/secret_bytes.h"
#include "platform/sock.h"
#include "platform/tls/status.h"
#include "support/peer_process.h"
#include "support/ssl/tls_peers.h"

namespace crv::test {
namespace {

using net::SslChannel;
using net::SslRole;
using net::SslState;
using platform::certstore::Certificate;
using platform::certstore::CertStore;
using platform::certstore::SecretBytes;
namespace tls = platform::tls;

constexpr size_t kAll = std::numeric_limits<size_t>::max();
constexpr int kConnectionId = 7;

// One end: the channel and what it told its user.
class End : public net::SslChannelUser {
 public:
  explicit End(SslRole role) : channel(*this, role, err) { channel.SetConnectionId(kConnectionId); }

  ErrorState err;
  SslChannel channel;
  size_t socketTakes = kAll;  // bytes one raw send may take
  std::string wire;           // sent, not yet delivered to the other end
  std::vector<std::string> statuses;
  std::vector<std::pair<Rc, std::string>> errors;
  std::string data;
  Rc aborted = 0;
  int completed = 0;
  bool authenticateClients = false;
  SslChannel::ClientVerdict verdict;

  Rc SslRawSend(const char* bytes, size_t count, size_t& sent) override {
    sent = std::min(count, socketTakes);
    wire.append(bytes, sent);
    return sent < count ? platform::sock::kWsaEWouldBlock : 0;
  }
  void SslStatus(std::string_view text) override { statuses.emplace_back(text); }
  void SslDataIn(char* bytes, size_t count, bool) override { data.append(bytes, count); }
  bool SslAcceptsData() const override { return true; }
  void SslRecordPlaintext(int, std::string_view) override {}
  void SslError(Rc code, std::string_view text) override { errors.emplace_back(code, std::string(text)); }
  void SslAbort(Rc code) override { aborted = code; }
  void SslHandshakeComplete(bool) override {
    ++completed;
    if (channel.role() == SslRole::kServer) channel.CheckClientCertificate(authenticateClients, 0, verdict);
    if (verdict.accept) channel.Establish();
  }
  void SslPeerEndedSession(std::string_view) override {}

  bool HasStatusStarting(std::string_view prefix) const {
    return std::any_of(statuses.begin(), statuses.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
  }
};

// Moves bytes both ways, `chunk` bytes per feed, until nothing moves.
void Pump(End& client, End& server, size_t chunk = kAll) {
  for (int rounds = 0; rounds < 10000; ++rounds) {
    End* from = !client.wire.empty() ? &client : !server.wire.empty() ? &server : nullptr;
    if (from == nullptr) return;
    End& to = from == &client ? server : client;
    std::string bytes;
    bytes.swap(from->wire);
    for (size_t at = 0; at < bytes.size(); at += chunk) to.channel.Feed(std::string_view(bytes).substr(at, chunk));
  }
}

class SslChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CRV_REQUIRE_PROGRAM(openssl, "openssl");
    std::string error;
    pki_ = SslTestPki::Get(error);
    ASSERT_NE(pki_, nullptr) << error;
  }

  // The named certificate with its key, as a connection holds it.
  Certificate Identity(const std::string& name) const {
    CertStore store;
    EXPECT_EQ(CertStore::OpenPem(pki_->Read(name + ".bundle.pem"), {}, store), 0);
    return store.certificates().empty() ? Certificate() : store.certificates().front();
  }

  std::shared_ptr<tls::Credentials> Credentials(tls::CredentialUse use, const Certificate& cert) const {
    tls::CredentialOptions options;
    options.use = use;
    SecretBytes key;
    std::string der;
    if (cert) {
      der = cert.Der();
      options.certificate = der;
      EXPECT_EQ(cert.PrivateKeyPkcs8(key), 0);
      options.privateKey = key.view();
    }
    std::shared_ptr<tls::Credentials> out;
    std::string detail;
    EXPECT_EQ(tls::AcquireCredentials(options, out, detail), tls::kSecOk) << detail;
    return out;
  }

  // Runs both handshakes; true when both ends completed.
  bool Handshake(End& client, End& server, const Certificate& clientCert, bool askForCertificate, size_t chunk = kAll) {
    auto serverUse = askForCertificate ? tls::CredentialUse::kInboundAskClientCertificate : tls::CredentialUse::kInbound;
    server.authenticateClients = askForCertificate;
    EXPECT_EQ(server.channel.StartServerHandshake(Credentials(serverUse, Identity("server"))), 0);
    EXPECT_EQ(client.channel.StartClientHandshake(Credentials(tls::CredentialUse::kOutbound, clientCert), "localhost"),
              0);
    Pump(client, server, chunk);
    return client.completed == 1 && server.completed == 1;
  }

  const SslTestPki* pki_ = nullptr;
};

TEST_F(SslChannelTest, ServerStepJudgesTheClientCertificate) {
  struct Case {
    const char* name;
    bool ask;
    const char* clientCert;  // "" for none
    bool checked;
    bool accept;             // the accept flag's starting value
    const char* status;      // prefix
    Rc error;                // the Error raised, 0 for none
    const char* errorText;
  };
  const Case cases[] = {
      {"not asked", false, "client", false, true, "", 0, ""},
      {"valid", true, "client", true, true, "OK", 0, ""},
      {"untrusted", true, "client_untrusted", true, false, "[0x800b0109] ", 280,
       "error verifying client certificate: 0x800b0109"},
      {"none sent", true, "", true, false, "Can't find client certificate", 282,
       "Can't find client certificate (connection 7 error 0x8009030e)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End client(SslRole::kClient), server(SslRole::kServer);
    Certificate cert = *c.clientCert != '\0' ? Identity(c.clientCert) : Certificate();
    ASSERT_TRUE(Handshake(client, server, cert, c.ask)) << ::testing::PrintToString(server.errors);

    EXPECT_EQ(server.verdict.checked, c.checked);
    EXPECT_EQ(server.verdict.accept, c.accept);
    EXPECT_EQ(server.verdict.status.rfind(c.status, 0), 0u) << server.verdict.status;
    if (c.checked && cert) {
      EXPECT_EQ(server.verdict.certEncoded, cert.Der());
      EXPECT_EQ(server.verdict.subject, "CN=test-client");
    }
    if (c.error != 0) {
      EXPECT_EQ(server.errors, (std::vector<std::pair<Rc, std::string>>{{c.error, c.errorText}}));
      EXPECT_NE(server.channel.state(), SslState::kEstablished) << "refused unless the host overrides";
      continue;
    }
    EXPECT_TRUE(server.errors.empty()) << ::testing::PrintToString(server.errors);
    ASSERT_EQ(server.channel.state(), SslState::kEstablished);
    EXPECT_TRUE(server.HasStatusStarting("Receiving ") &&
                server.HasStatusStarting("Sending ")) << ::testing::PrintToString(server.statuses);
    EXPECT_TRUE(std::any_of(server.statuses.begin(), server.statuses.end(), [](const std::string& s) {
      return std::regex_match(s, std::regex("Receiving [0-9]+ handshake bytes through connection #7\\."));
    })) << ::testing::PrintToString(server.statuses);

    // Records both ways.
    ASSERT_EQ(client.channel.SendSecure("ping\n", 5), 0);
    Pump(client, server);
    EXPECT_EQ(server.data, "ping\n");
    ASSERT_EQ(server.channel.SendSecure("pong\n", 5), 0);
    Pump(client, server);
    EXPECT_EQ(client.data, "pong\n");
  }
}

TEST_F(SslChannelTest, FirstClientStepThatSendsNothingFailsAtOnce) {
  End client(SslRole::kClient);
  // No credentials: the first step cannot produce a message, so no answer will ever come.
  EXPECT_EQ(client.channel.StartClientHandshake(nullptr, "localhost"), net::kErrSslHandshake);
  const std::string text = "error during handshake[1]: 0x8009030e";
  EXPECT_EQ(client.errors, (std::vector<std::pair<Rc, std::string>>{{276, text}}));
  EXPECT_EQ(client.aborted, 276);
  EXPECT_EQ(client.err.text, text);
  EXPECT_EQ(static_cast<uint32_t>(client.channel.lastError()), tls::kSecNoCredentials);
  EXPECT_FALSE(client.channel.handshaking());
  EXPECT_TRUE(client.wire.empty());
}

TEST_F(SslChannelTest, QueuedBytesGoOutFirstWhenTheSocketTakesLittle) {
  End client(SslRole::kClient), server(SslRole::kServer);
  ASSERT_TRUE(Handshake(client, server, Certificate(), false));
  ASSERT_EQ(client.channel.state(), SslState::kEstablished);

  std::string payload(40000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 7) % 26);
  client.socketTakes = 1000;

  // One record per call: 16384 bytes taken, most of the record queued.
  EXPECT_EQ(client.channel.SendSecure(payload.data(), payload.size()), platform::sock::kWsaEWouldBlock);
  EXPECT_EQ(client.channel.bytesConsumed(), 16384u);
  EXPECT_FALSE(client.channel.sendQueueEmpty());

  size_t done = client.channel.bytesConsumed();
  int calls = 0;
  while (done < payload.size() || !client.channel.sendQueueEmpty()) {
    ASSERT_LT(++calls, 1000);
    const bool queued = !client.channel.sendQueueEmpty();
    Rc rc = client.channel.SendSecure(payload.data() + done, payload.size() - done);
    if (queued) {
      // Nothing new while older bytes wait: records must not overtake each other.
      EXPECT_EQ(rc, platform::sock::kWsaEWouldBlock);
      EXPECT_EQ(client.channel.bytesConsumed(), 0u);
    }
    done += client.channel.bytesConsumed();
    Pump(client, server);
  }
  EXPECT_EQ(server.data, payload);
  EXPECT_TRUE(server.errors.empty()) << ::testing::PrintToString(server.errors);
}

TEST_F(SslChannelTest, BytesFedOneAtATime) {
  End client(SslRole::kClient), server(SslRole::kServer);
  ASSERT_TRUE(Handshake(client, server, Certificate(), false, 1));
  std::string message;
  for (int i = 0; i < 3; ++i) message += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(client.channel.SendSecure(message.data(), message.size()), 0);
  ASSERT_EQ(client.channel.SendSecure("more\n", 5), 0);
  Pump(client, server, 1);
  EXPECT_EQ(server.data, message + "more\n");
  EXPECT_TRUE(server.errors.empty()) << ::testing::PrintToString(server.errors);
  EXPECT_TRUE(client.errors.empty()) << ::testing::PrintToString(client.errors);
}

TEST_F(SslChannelTest, NegotiatedParametersNameTodaysAlgorithms) {
  End client(SslRole::kClient), server(SslRole::kServer);
  ASSERT_TRUE(Handshake(client, server, Certificate(), false));
  const std::string text = client.channel.DescribeConnection();
  // TLS 1.3 with OpenSSL's first suite: AES-256-GCM and SHA-384, keys by elliptic-curve Diffie-Hellman.
  EXPECT_TRUE(std::regex_match(text, std::regex("Negotiated SSL parameters: Protocol: 0x2000 Cipher: 0x6610 "
                                                "Cipher strength: 256 Hash: SHA-384 Hash strength: 384 "
                                                "Key exchange: ECDH Ephemeral Key exchange strength: [0-9]+ ")))
      << text;
  EXPECT_TRUE(client.HasStatusStarting("Starting secure channel handshake."));

  End none(SslRole::kClient);
  EXPECT_EQ(none.channel.DescribeConnection(), "Negotiated SSL parameters: Connection info not available.");
}

}  // namespace
}  // namespace crv::test
