// Client credentials of one configuration share their OpenSSL setup. What
// must not leak between them: each configuration's protocol versions and
// client certificate, and each credentials' sessions. Credentials stay
// usable however many other configurations come and go, and threads may
// make and use them at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/tls/client_ctx_cache.h"
#include "platform/tls/openssl_credentials.h"
#include "test_pki.h"
#include "tls_link.h"

namespace crv::platform::tls {
namespace {

using test::ClientOptions;
using test::Link;
using test::MakeCredentials;
using test::ServerOptions;
using test::TestIdentity;
using test::TestPki;

SSL_CTX* SetupOf(const std::shared_ptr<Credentials>& creds) {
  return static_cast<const OpenSslCredentials&>(*creds).ctx();
}

// A server that asks for a client certificate but does not insist.
std::shared_ptr<Credentials> AskingServer() {
  CredentialOptions options = ServerOptions();
  options.use = CredentialUse::kInboundAskClientCertificate;
  return MakeCredentials(options);
}

struct ClientCase {
  const char* name;
  std::uint32_t mask;
  const TestIdentity* identity;  // the client certificate, or none
  std::uint32_t protocolBits;    // what the client reports as negotiated
};

CredentialOptions OptionsOf(const ClientCase& c) {
  CredentialOptions options = ClientOptions(c.mask);
  if (c.identity != nullptr) {
    options.certificate = c.identity->certDer;
    options.privateKey = c.identity->keyDer;
  }
  return options;
}

TEST(TlsSharedSetup, InterleavedConfigurationsKeepTheirOwnVersionsAndCertificates) {
  const TestPki& pki = TestPki::Get();
  const std::vector<ClientCase> cases = {
      {"1.2 only, no certificate", kProtocolTls12, nullptr, 0x800},
      {"1.3 only, no certificate", kProtocolTls13, nullptr, 0x2000},
      {"1.3 only, client certificate", kProtocolTls13, &pki.client, 0x2000},
      {"1.2 only, another certificate", kProtocolTls12, &pki.rsaServer, 0x800},
      {"defaults, client certificate", kProtocolsDefault, &pki.client, 0x2000},
  };
  auto server = AskingServer();
  std::vector<std::shared_ptr<Credentials>> first;
  // The second round runs backwards with new credentials for each configuration,
  // so every configuration follows a different one than it did the first time.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t n = 0; n < cases.size(); ++n) {
      const std::size_t i = round == 0 ? n : cases.size() - 1 - n;
      const ClientCase& c = cases[i];
      SCOPED_TRACE(std::string(c.name) + (round == 0 ? ", first" : ", again"));
      auto client = MakeCredentials(OptionsOf(c));
      ASSERT_NE(client, nullptr);
      if (round == 0) {
        first.push_back(client);
      } else {
        EXPECT_EQ(SetupOf(client), SetupOf(first[i])) << "one setup per configuration";
        for (std::size_t j = 0; j < cases.size(); ++j) {
          if (j != i) {
            EXPECT_NE(SetupOf(client), SetupOf(first[j])) << "shared with " << cases[j].name;
          }
        }
      }
      Link link(client, server);
      ASSERT_TRUE(link.Handshake());
      ConnectionInfo info;
      ASSERT_EQ(link.client.ctx->Info(info), kSecOk);
      EXPECT_EQ(info.protocol, c.protocolBits);
      EXPECT_EQ(link.client.incompleteCredentials, c.identity == nullptr ? 1 : 0);
      std::string seen;
      EXPECT_EQ(link.server.ctx->PeerCertificate(seen), c.identity != nullptr ? kSecOk : kSecNoCredentials);
      EXPECT_EQ(seen, c.identity != nullptr ? c.identity->certDer : "");
    }
  }
}

TEST(TlsSharedSetup, SessionsStayWithTheCredentialsThatMadeThem) {
  for (std::uint32_t mask : {kProtocolTls12, kProtocolTls13}) {
    SCOPED_TRACE(mask);
    auto server = MakeCredentials(ServerOptions());
    auto a = MakeCredentials(ClientOptions(mask));
    auto b = MakeCredentials(ClientOptions(mask));
    ASSERT_EQ(SetupOf(a), SetupOf(b));
    struct Step {
      const char* name;
      const std::shared_ptr<Credentials>* creds;
      bool resumed;
    };
    for (const Step& step : {Step{"a", &a, false}, Step{"a again", &a, true}, Step{"b, same setup", &b, false},
                             Step{"b again", &b, true}, Step{"a after b", &a, true}}) {
      SCOPED_TRACE(step.name);
      Link link(*step.creds, server);
      ASSERT_TRUE(link.Handshake());
      link.Flush();  // TLS 1.3 tickets arrive after the handshake
      ConnectionInfo info;
      ASSERT_EQ(link.client.ctx->Info(info), kSecOk);
      EXPECT_EQ(info.resumed, step.resumed);
    }
  }
}

TEST(TlsSharedSetup, CredentialsOutliveTheCacheLettingTheirSetupGo) {
  auto server = MakeCredentials(ServerOptions());
  CredentialOptions options = ClientOptions(kProtocolTls13);
  options.minimumCipherStrength = 41;  // a configuration of this test alone
  auto held = MakeCredentials(options);
  SSL_CTX* setup = SetupOf(held);

  // More configurations than the cache keeps unused push this one out of its keeping.
  for (std::uint32_t strength = 42; strength < 42 + 2 * ClientCtxCache::kKeptUnused; ++strength) {
    CredentialOptions other = ClientOptions(kProtocolTls13);
    other.minimumCipherStrength = strength;
    ASSERT_NE(MakeCredentials(other), nullptr);
  }
  Link first(held, server);
  EXPECT_TRUE(first.Handshake()) << "the held credentials still work";
  // While in use, the setup is still shared with new credentials of the configuration.
  auto again = MakeCredentials(options);
  EXPECT_EQ(SetupOf(again), setup);
  Link second(again, server);
  EXPECT_TRUE(second.Handshake());
}

TEST(TlsSharedSetup, ThreadsMakeAndUseCredentialsAtOnce) {
  // Two configurations of this test alone, so that every thread starts
  // from a setup nobody has made yet and they race to make it.
  auto server = MakeCredentials(ServerOptions());
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::atomic<int> completed{0};
  std::atomic<int> wrongVersion{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool tls12 = t % 2 == 0;
      for (int round = 0; round < kRounds; ++round) {
        CredentialOptions options = ClientOptions(tls12 ? kProtocolTls12 : kProtocolTls13);
        options.minimumCipherStrength = 39;
        std::shared_ptr<Credentials> client;
        std::string detail;
        if (AcquireCredentials(options, client, detail) != kSecOk || client == nullptr) continue;
        Link link(client, server);
        if (!link.Handshake()) continue;
        ConnectionInfo info;
        if (link.client.ctx->Info(info) != kSecOk || info.protocol != (tls12 ? 0x800u : 0x2000u)) ++wrongVersion;
        ++completed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(completed.load(), kThreads * kRounds);
  EXPECT_EQ(wrongVersion.load(), 0);
}

}  // namespace
}  // namespace crv::platform::tls
