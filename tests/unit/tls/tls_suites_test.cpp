// Our client against a plain OpenSSL server in memory: each suite it can
// negotiate is described in the platform's ids, its records fit the stream
// sizes, and the server sees the name the client asked for.
#include <gtest/gtest.h>

#include <string>

#include "raw_peer.h"
#include "test_pki.h"
#include "tls_link.h"

namespace crv::platform::tls {
namespace {

using test::ClientOptions;
using test::Endpoint;
using test::MakeCredentials;
using test::RawPeer;
using test::TestPki;

// Runs the handshake of `client` against `server`; true when both completed.
bool HandshakeWith(Endpoint& client, RawPeer& server) {
  // The client's first step must ask to continue. After that, each round hands the server
  // everything on the client's wire and gives back all that the server produced.
  if (client.StepHandshake() != kSecContinueNeeded) return false;
  for (int round = 0; round < 10; ++round) {
    server.Feed(client.wire);
    // The wire holds only bytes not yet delivered, so it is emptied once they are fed.
    client.wire.clear();
    server.Handshake();
    client.inbox += server.Take();
    // An incomplete message means the server's output so far did not end a record; that is not a
    // failure.
    if (IsFailure(client.Process()) && client.last != kSecIncompleteMessage) return false;
    // The client must also have nothing left to send, because its final message still has to reach
    // the server in a later round before OpenSSL reports the server finished.
    if (!client.handshaking && client.wire.empty() && SSL_is_init_finished(server.ssl()) == 1) return true;
  }
  // Ten rounds without both sides completing count as a failure.
  return false;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // The bytes are deterministic and vary with position, so a dropped, doubled or reordered byte
  // shows up in the comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

// Each row names the suite the server is restricted to, whether it is a TLS 1.3 suite and whether
// the server needs the RSA identity. It also gives the ids, names and strengths the client must
// report for that suite.
struct SuiteCase {
  const char* suite;
  bool tls13;
  bool rsa;
  std::uint32_t cipher;
  const char* cipherName;
  std::uint32_t cipherStrength;
  std::uint32_t hash;
  const char* hashName;
  std::uint32_t hashStrength;
  std::uint32_t exchange;
  std::uint32_t exchangeStrength;
};

const SuiteCase kSuites[] = {
    {"TLS_AES_128_GCM_SHA256", true, false, kAlgAes128, "AES-128-GCM", 128, kAlgSha256, "SHA-256", 256,
     kAlgEcdhEphemeral, 256},
    {"TLS_AES_256_GCM_SHA384", true, false, kAlgAes256, "AES-256-GCM", 256, kAlgSha384, "SHA-384", 384,
     kAlgEcdhEphemeral, 256},
    {"TLS_CHACHA20_POLY1305_SHA256", true, false, 0, "ChaCha20-Poly1305", 256, kAlgSha256, "SHA-256", 256,
     kAlgEcdhEphemeral, 256},
    {"ECDHE-ECDSA-AES128-GCM-SHA256", false, false, kAlgAes128, "AES-128-GCM", 128, kAlgSha256, "SHA-256", 256,
     kAlgEcdhEphemeral, 256},
    {"ECDHE-ECDSA-AES256-GCM-SHA384", false, false, kAlgAes256, "AES-256-GCM", 256, kAlgSha384, "SHA-384", 384,
     kAlgEcdhEphemeral, 256},
    {"ECDHE-ECDSA-CHACHA20-POLY1305", false, false, 0, "ChaCha20-Poly1305", 256, kAlgSha256, "SHA-256", 256,
     kAlgEcdhEphemeral, 256},
    {"ECDHE-ECDSA-AES128-SHA", false, false, kAlgAes128, "AES-128-CBC", 128, kAlgSha1, "SHA-1", 160,
     kAlgEcdhEphemeral, 256},
    {"ECDHE-ECDSA-AES256-SHA384", false, false, kAlgAes256, "AES-256-CBC", 256, kAlgSha384, "SHA-384", 384,
     kAlgEcdhEphemeral, 256},
    {"ECDHE-RSA-AES256-GCM-SHA384", false, true, kAlgAes256, "AES-256-GCM", 256, kAlgSha384, "SHA-384", 384,
     kAlgEcdhEphemeral, 256},
    {"AES128-GCM-SHA256", false, true, kAlgAes128, "AES-128-GCM", 128, kAlgSha256, "SHA-256", 256,
     kAlgRsaKeyExchange, 2048},
    {"AES256-SHA256", false, true, kAlgAes256, "AES-256-CBC", 256, kAlgSha256, "SHA-256", 256, kAlgRsaKeyExchange,
     2048},
};

TEST(TlsSuites, DescribedAndRecordsFitTheSizes) {
  const TestPki& pki = TestPki::Get();
  for (const SuiteCase& c : kSuites) {
    SCOPED_TRACE(c.suite);
    // RSA rows need the RSA server identity; every other row uses the default test server
    // identity.
    RawPeer server(c.rsa ? &pki.rsaServer : &pki.server);
    // Fixing the group keeps every ephemeral exchange on P-256, matching the exchange strength the
    // rows expect.
    ASSERT_EQ(SSL_CTX_set1_groups_list(server.ctx(), "P-256"), 1);
    if (c.tls13) {
      ASSERT_EQ(SSL_CTX_set_ciphersuites(server.ctx(), c.suite), 1);
    } else {
      // Without the cap, the server would still negotiate TLS 1.3 with its own 1.3 suites and
      // ignore the 1.2 list.
      ASSERT_EQ(SSL_CTX_set_max_proto_version(server.ctx(), TLS1_2_VERSION), 1);
      ASSERT_EQ(SSL_CTX_set_cipher_list(server.ctx(), c.suite), 1);
    }
    Endpoint client;
    // With default options the client offers every protocol, so the server's restriction decides
    // the suite.
    client.ctx = NewContext(MakeCredentials(ClientOptions()), "localhost");
    ASSERT_TRUE(HandshakeWith(client, server)) << std::hex << client.last << " " << client.ctx->LastDetail();
    // This confirms the server picked the row's suite before the client's report is checked
    // against it.
    ASSERT_STREQ(SSL_get_cipher_name(server.ssl()), c.suite);

    ConnectionInfo info;
    ASSERT_EQ(client.ctx->Info(info), kSecOk);
    EXPECT_EQ(info.protocol, c.tls13 ? 0x2000u : 0x800u);
    EXPECT_EQ(info.cipher, c.cipher);
    EXPECT_EQ(info.cipherName, c.cipherName);
    EXPECT_EQ(info.cipherStrength, c.cipherStrength);
    EXPECT_EQ(info.hash, c.hash);
    EXPECT_EQ(info.hashName, c.hashName);
    EXPECT_EQ(info.hashStrength, c.hashStrength);
    EXPECT_EQ(info.exchange, c.exchange);
    EXPECT_EQ(info.exchangeStrength, c.exchangeStrength);

    // Every plaintext length must fit header + length + trailer exactly as
    // promised, and come out whole on the other side.
    StreamSizes sizes;
    ASSERT_EQ(client.ctx->Sizes(sizes), kSecOk);
    std::string sent;
    // The lengths include 16384, the largest plaintext a record may carry, and the one below it.
    for (std::size_t n : {std::size_t{1}, std::size_t{13}, std::size_t{16383}, std::size_t{16384}}) {
      const std::string text = Pattern(n);
      // The buffer is exactly the promised size, so Encrypt fails if a record would need even one
      // more byte.
      std::string record(sizes.header + n + sizes.trailer, '\0');
      std::size_t length = 0;
      ASSERT_EQ(client.ctx->Encrypt(text, record, length), kSecOk) << n << " " << client.ctx->LastDetail();
      // Only the bytes Encrypt reported form the record.
      server.Feed(std::string_view(record.data(), length));
      sent += text;
    }
    // The server must yield all four plaintexts in order, joined.
    EXPECT_EQ(server.Read(), sent);

    const std::string down = Pattern(16384);
    // One full-size record comes back from the server and must decrypt whole from a single inbox.
    ASSERT_TRUE(server.Write(down));
    client.inbox += server.Take();
    client.DecryptAll();
    EXPECT_EQ(client.plaintext, down);
  }
}

TEST(TlsSuites, NoSuiteStrongEnoughFails) {
  RawPeer server(&TestPki::Get().server);
  ASSERT_EQ(SSL_CTX_set_ciphersuites(server.ctx(), "TLS_AES_128_GCM_SHA256"), 1);
  // Both protocol versions are limited to 128-bit suites, so a client demanding strength 256
  // shares none with the server.
  ASSERT_EQ(SSL_CTX_set_cipher_list(server.ctx(), "ECDHE-ECDSA-AES128-GCM-SHA256"), 1);
  CredentialOptions options = ClientOptions();
  options.minimumCipherStrength = 256;
  Endpoint client;
  client.ctx = NewContext(MakeCredentials(options), "localhost");
  EXPECT_FALSE(HandshakeWith(client, server));
  // The client, not the server, must report the mismatch.
  EXPECT_EQ(client.last, kSecAlgorithmMismatch) << client.ctx->LastDetail();
}

TEST(TlsSuites, ServerNameIsSentForHostNamesOnly) {
  struct Case {
    const char* target;
    const char* seen;  // nullptr: no name sent
  };
  // Host names are sent as given; IPv4 and IPv6 literals and the empty target send no name.
  const Case cases[] = {
      {"localhost", "localhost"},
      {"mail.example.org", "mail.example.org"},
      {"127.0.0.1", nullptr},
      {"::1", nullptr},
      {"", nullptr},
  };
  // One set of credentials serves every case, while each case gets a fresh server so the name it
  // saw is its own.
  auto creds = MakeCredentials(ClientOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawPeer server(&TestPki::Get().server);
    Endpoint client;
    client.ctx = NewContext(creds, c.target);
    ASSERT_TRUE(HandshakeWith(client, server));
    // OpenSSL returns nullptr here when the client sent no name.
    const char* seen = SSL_get_servername(server.ssl(), TLSEXT_NAMETYPE_host_name);
    if (c.seen == nullptr)
      EXPECT_EQ(seen, nullptr);
    else
      EXPECT_STREQ(seen, c.seen);
  }
}

}  // namespace
}  // namespace crv::platform::tls
