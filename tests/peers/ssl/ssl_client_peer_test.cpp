// SslClient against real `openssl s_server` processes on loopback: implicit
// TLS 1.2 and 1.3, the server certificate check and the host's say in it,
// pinning, client certificates asked for and required, session reuse,
// settings changed between connections, renegotiation, one record per send,
// and failures of the first handshake step and of the TCP connect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sock.h"
#include "support/net/echo_peer.h"
#include "support/peer_process.h"
#include "support/ssl/recording_ssl_client.h"
#include "support/ssl/tls_peers.h"

namespace crv::test {
namespace {

using net::SslState;

constexpr const char* kTextNameMismatch = "[0x800b010f] The certificate's CN name does not match the passed value.";
constexpr const char* kTextUntrustedRoot =
    "[0x800b0109] A certification chain processed correctly but terminated in a root certificate not trusted by the "
    "trust provider.";
constexpr const char* kTextExpired = "[0x800b0101] A required certificate is not within its validity period.";
constexpr const char* kTextRefused = "Server certificate verification failed. Connection aborted.";

class SslClientPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    CRV_REQUIRE_PROGRAM(openssl, "openssl");
    CRV_REQUIRE_PROGRAM(stdbuf, "stdbuf");
    std::string error;
    pki_ = SslTestPki::Get(error);
    ASSERT_NE(pki_, nullptr) << error;
  }

  std::vector<std::string> Identity(const std::string& name, std::vector<std::string> more = {}) const {
    std::vector<std::string> args = {"-cert", pki_->Path(name + ".pem"), "-key", pki_->Path(name + ".key")};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // A reversing line echo ("hello" -> "olleh") with the named certificate.
  void StartEcho(SServer& server, const std::string& name, std::vector<std::string> more = {}) {
    more.insert(more.end(), {"-min_protocol", "TLSv1.2", "-rev"});
    ASSERT_TRUE(server.Start(Identity(name, more))) << server.failure();
  }

  const SslTestPki* pki_ = nullptr;
};

TEST_F(SslClientPeer, ImplicitTlsCarriesLinesBothWaysOnEachVersion) {
  struct Case {
    const char* name;
    const char* protocols;
    const char* protocolText;
  };
  for (const Case& c : {Case{"TLS 1.2", "0xC00", "Protocol: 0x800 "}, Case{"TLS 1.3", "0x3000", "Protocol: 0x2000 "}}) {
    SCOPED_TRACE(c.name);
    SServer server;
    StartEcho(server, "server");
    TempDir dir;
    RecordingSslClient client;
    ASSERT_EQ(client.Set(std::string("SSLEnabledProtocols=") + c.protocols), 0);
    ASSERT_EQ(client.Set("RecordToFile=" + dir.File("traffic.exp")), 0);
    ASSERT_EQ(client.SetEOL("\n"), 0);
    ASSERT_EQ(client.Connect("localhost", server.port()), 0) << ::testing::PrintToString(client.events);

    // The connection's story, in order.
    const std::vector<std::string> steps = {
        "status Remote host connection complete. 0",
        "ssl Socket connection established.",
        "ssl Starting secure channel handshake.",
        "auth true OK",
        std::string("ssl Negotiated SSL parameters: ") + c.protocolText,
        "status SSL handshake complete. 0",
        "connected 0 OK",
        "ready",
    };
    size_t at = 0;
    for (const std::string& step : steps) {
      size_t found = client.Find(step);
      ASSERT_NE(found, std::string::npos) << step << "\n" << ::testing::PrintToString(client.events);
      EXPECT_GE(found, at) << step << " out of order";
      at = found;
    }
    ASSERT_EQ(client.authentications.size(), 1u);
    EXPECT_EQ(client.authentications[0].subject, "CN=localhost");
    EXPECT_EQ(client.authentications[0].issuer, "CN=Corvane Test Root, O=Test");
    EXPECT_EQ(client.authentications[0].certEncoded, pki_->Read("server.der"));
    EXPECT_EQ(client.GetSSLServerCert(), pki_->Read("server.der"));
    EXPECT_TRUE(client.IsConnected());
    EXPECT_TRUE(client.errors.empty()) << ::testing::PrintToString(client.errors);

    // Several lines in one send, and one line longer than a line buffer's default.
    std::string longLine(10000, 'x');
    longLine[0] = 'a';
    ASSERT_EQ(client.Send("hello\nworld\n"), 0);
    ASSERT_EQ(client.WaitForText("dlrow"), 0) << client.receivedBytes;
    EXPECT_EQ(client.received, (std::vector<RecordingSslClient::Received>{{"olleh", true}, {"dlrow", true}}));

    client.received.clear();
    client.receivedBytes.clear();
    ASSERT_EQ(client.Send(longLine + "\n"), 0);
    ASSERT_EQ(client.WaitForText("a"), 0);
    // 10000 bytes through a 2048-byte line buffer: four full pieces, then the line's end.
    std::string reversed(longLine.rbegin(), longLine.rend());
    EXPECT_EQ(client.receivedBytes, reversed);
    ASSERT_EQ(client.received.size(), 5u);
    for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(client.received[i].eol);
    EXPECT_TRUE(client.received[4].eol);

    ASSERT_EQ(client.SetConnected(false), 0);
    ASSERT_EQ(client.WaitForDisconnected(), 0);
    EXPECT_EQ(client.disconnectedCodes, std::vector<Rc>{0});
    EXPECT_EQ(client.sslState(), SslState::kNone);
    EXPECT_TRUE(client.sslEnabled()) << "the default again after the connection ended";

    // The recording shows the session's plaintext both ways, not its records.
    std::string recording = ReadFile(dir.File("traffic.exp"));
    EXPECT_NE(recording.find("hello"), std::string::npos) << recording.substr(0, 400);
    EXPECT_NE(recording.find("olleh"), std::string::npos) << recording.substr(0, 400);
  }
}

TEST_F(SslClientPeer, ServerCertificateCheckAndTheHostsDecision) {
  enum class Decision { kKeep, kAccept, kRefuse };
  struct Case {
    const char* name;
    const char* cert;
    const char* host;
    const char* flags;
    Decision decision;
    const char* status;
    bool offered;   // accept as the check left it
    Rc connected;   // Connected's code
  };
  const Case cases[] = {
      {"valid", "server", "localhost", "0", Decision::kKeep, "OK", true, 0},
      {"valid by address", "server", "127.0.0.1", "0", Decision::kKeep, "OK", true, 0},
      {"other name", "other", "localhost", "0", Decision::kKeep, kTextNameMismatch, false, 276},
      {"other name, no host name checked", "other", "localhost", "0x80000000", Decision::kKeep, "OK", true, 0},
      {"untrusted root accepted by the host", "untrusted", "localhost", "0", Decision::kAccept, kTextUntrustedRoot,
       false, 0},
      {"valid refused by the host", "server", "localhost", "0", Decision::kRefuse, "OK", true, 276},
      {"expired", "expired", "localhost", "0", Decision::kKeep, kTextExpired, false, 276},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SServer server;
    StartEcho(server, c.cert);
    RecordingSslClient client;
    ASSERT_EQ(client.Set(std::string("SSLSecurityFlags=") + c.flags), 0);
    client.onServerAuthentication = [&](RecordingSslClient&, const RecordingSslClient::ServerAuthentication&,
                                        bool& accept) {
      if (c.decision == Decision::kAccept) accept = true;
      if (c.decision == Decision::kRefuse) accept = false;
    };
    Rc rc = client.Connect(c.host, server.port());
    EXPECT_EQ(rc, c.connected) << ::testing::PrintToString(client.events);
    ASSERT_EQ(client.authentications.size(), 1u) << ::testing::PrintToString(client.events);
    EXPECT_EQ(client.authentications[0].status, c.status);
    EXPECT_EQ(client.authentications[0].acceptOffered, c.offered);
    EXPECT_EQ(client.sslCertStatus(), c.status);
    EXPECT_EQ(client.GetSSLServerCert(), pki_->Read(std::string(c.cert) + ".der"));

    // A failed check is reported as an error, and the connection goes on to the host.
    if (!c.offered) {
      ASSERT_FALSE(client.errors.empty());
      EXPECT_EQ(client.errors[0].first, 280);
      EXPECT_EQ(client.errors[0].second.rfind("error verifying server certificate: 0x800b01", 0), 0u)
          << client.errors[0].second;
    }
    if (c.connected == 0) {
      ASSERT_EQ(client.Send("ping\n"), 0);
      EXPECT_EQ(client.WaitForText("gnip"), 0);
    } else {
      EXPECT_EQ(client.connectedDescriptions.back(), kTextRefused);
      EXPECT_TRUE(client.Has("ssl Server certificate verification failed. Aborting connection..."));
      EXPECT_TRUE(client.Has("status SSL handshake failed. 276"));
      EXPECT_FALSE(client.IsConnected());
      EXPECT_EQ(client.WaitUntil([&] { return !client.socketOpen(); }), 0) << "the connection is closed";
    }
  }
}

TEST_F(SslClientPeer, PinnedServerCertificateIsAcceptedWithoutTheCheck) {
  SServer server;
  StartEcho(server, "untrusted");

  // PEM text and DER both pin the same certificate.
  for (const char* form : {"untrusted.pem", "untrusted.der"}) {
    SCOPED_TRACE(form);
    RecordingSslClient client;
    ASSERT_EQ(client.SetSSLAcceptServerCert(pki_->Read(form)), 0) << client.error().text;
    EXPECT_EQ(client.GetSSLAcceptServerCert(), pki_->Read("untrusted.der"));
    ASSERT_EQ(client.Connect("localhost", server.port()), 0) << ::testing::PrintToString(client.events);
    EXPECT_TRUE(client.authentications.empty()) << "no event for a pinned certificate";
    EXPECT_TRUE(client.errors.empty());
    EXPECT_EQ(client.GetSSLServerCert(), pki_->Read("untrusted.der"));
    ASSERT_EQ(client.Send("pinned\n"), 0);
    EXPECT_EQ(client.WaitForText("dennip"), 0);
    ASSERT_EQ(client.SetConnected(false), 0);
    ASSERT_EQ(client.WaitForDisconnected(), 0);
  }

  // Another certificate pinned: the server's goes through the check (and fails it here).
  RecordingSslClient other;
  ASSERT_EQ(other.SetSSLAcceptServerCert(pki_->Read("server.pem")), 0);
  EXPECT_EQ(other.Connect("localhost", server.port()), 276);
  ASSERT_EQ(other.authentications.size(), 1u);
  EXPECT_EQ(other.authentications[0].status, kTextUntrustedRoot);

  RecordingSslClient garbage;
  EXPECT_EQ(garbage.SetSSLAcceptServerCert("not a certificate"), 280);
  EXPECT_EQ(garbage.error().text, "The certificate could not be decoded");
}

// One client, one connection after another, with the settings changed in
// between: each connection gets the settings it was started with, whatever
// the connection before it used (the TLS setup of a configuration and the
// server's decoded certificate are kept between connections; neither may
// carry the earlier settings over).
TEST_F(SslClientPeer, SettingsChangedBetweenConnectionsApplyToTheNext) {
  SServer other, untrusted;
  StartEcho(other, "other");
  StartEcho(untrusted, "untrusted");
  struct Step {
    const char* name;
    SServer* server;
    const char* protocols;
    const char* flags;
    bool pinned;             // the untrusted server's certificate is pinned
    Rc connected;
    const char* negotiated;  // in the parameters text when connected
    const char* status;      // the check's status, "" when no check ran
  };
  const Step steps[] = {
      {"TLS 1.2 only", &other, "0xC00", "0x80000000", false, 0, "Protocol: 0x800 ", "OK"},
      {"TLS 1.3 only", &other, "0x3000", "0x80000000", false, 0, "Protocol: 0x2000 ", "OK"},
      {"back to 1.2", &other, "0xC00", "0x80000000", false, 0, "Protocol: 0x800 ", "OK"},
      {"host name checked again", &other, "255", "0", false, 276, "", kTextNameMismatch},
      {"host name left out again", &other, "255", "0x80000000", false, 0, "Protocol: 0x2000 ", "OK"},
      {"untrusted, pinned", &untrusted, "255", "0", true, 0, "Protocol: 0x2000 ", ""},
      {"untrusted, pin cleared", &untrusted, "255", "0", false, 276, "", kTextUntrustedRoot},
      {"untrusted, pinned again", &untrusted, "255", "0", true, 0, "Protocol: 0x2000 ", ""},
  };
  RecordingSslClient client;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(client.Set(std::string("SSLEnabledProtocols=") + step.protocols), 0);
    ASSERT_EQ(client.Set(std::string("SSLSecurityFlags=") + step.flags), 0);
    ASSERT_EQ(client.SetSSLAcceptServerCert(step.pinned ? pki_->Read("untrusted.der") : ""), 0);
    const size_t checks = client.authentications.size();
    ASSERT_EQ(client.Connect("localhost", step.server->port()), step.connected)
        << ::testing::PrintToString(client.events);
    if (*step.status == '\0') {
      EXPECT_EQ(client.authentications.size(), checks) << "a pinned certificate is not checked";
    } else {
      ASSERT_EQ(client.authentications.size(), checks + 1);
      EXPECT_EQ(client.authentications.back().status, step.status);
    }
    if (step.connected != 0) {
      ASSERT_EQ(client.WaitUntil([&] { return !client.socketOpen(); }), 0);
      continue;
    }
    EXPECT_NE(client.DescribeConnection().find(step.negotiated), std::string::npos) << client.DescribeConnection();
    ASSERT_EQ(client.SetConnected(false), 0);
    ASSERT_EQ(client.WaitUntil([&] { return !client.socketOpen(); }), 0);
  }
}

TEST_F(SslClientPeer, ClientCertificateAskedForOrRequired) {
  const std::vector<std::string> trust = {"-CAfile", pki_->Path("ca.pem")};
  struct Case {
    const char* name;
    const char* verify;     // s_server's option: -verify asks, -Verify requires
    bool presentCert;
    const char* protocols;
    Rc connected;
    Rc failure;             // the Error that ends it, 0 when it works
    const char* failurePrefix;
  };
  const Case cases[] = {
      {"required and presented, TLS 1.3", "-Verify", true, "0x3000", 0, 0, ""},
      {"required and presented, TLS 1.2", "-Verify", true, "0xC00", 0, 0, ""},
      {"asked for, none configured", "-verify", false, "255", 0, 0, ""},
      // TLS 1.2 refuses in the handshake; TLS 1.3 completes it and refuses with the first record.
      {"required, none configured, TLS 1.2", "-Verify", false, "0xC00", 276, 276, "error during handshake[2]: 0x"},
      {"required, none configured, TLS 1.3", "-Verify", false, "0x3000", 0, 284, "error decrypting data (error 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SServer server;
    std::vector<std::string> more = trust;
    more.insert(more.end(), {c.verify, "1", "-verify_return_error"});
    StartEcho(server, "server", more);
    RecordingSslClient client;
    ASSERT_EQ(client.Set(std::string("SSLEnabledProtocols=") + c.protocols), 0);
    if (c.presentCert) {
      ASSERT_EQ(client.SetSSLCertStoreType(6), 0);
      ASSERT_EQ(client.SetSSLCertStore(pki_->Path("client.bundle.pem")), 0) << client.error().text;
      ASSERT_EQ(client.SetSSLCertSubject("*"), 0) << client.error().text;
      EXPECT_EQ(client.GetSSLCertSubject(), "CN=test-client");
      ASSERT_TRUE(client.clientCertificate());
    }
    ASSERT_EQ(client.Connect("localhost", server.port()), c.connected) << ::testing::PrintToString(client.events);
    EXPECT_EQ(client.Has("ssl Client certificate requested from server."), !c.presentCert);
    if (c.failure == 0) {
      ASSERT_EQ(client.Send("mine\n"), 0);
      EXPECT_EQ(client.WaitForText("enim"), 0) << ::testing::PrintToString(client.events);
      continue;
    }
    if (c.connected == 0) {
      // The refusal arrives as the first record; nothing has to be sent to get it.
      ASSERT_EQ(client.WaitForDisconnected(), 0) << ::testing::PrintToString(client.events);
      EXPECT_EQ(client.disconnectedCodes, std::vector<Rc>{c.failure}) << "a failure, not a clean end";
    }
    ASSERT_FALSE(client.errors.empty()) << ::testing::PrintToString(client.events);
    EXPECT_EQ(client.errors[0].first, c.failure);
    EXPECT_EQ(client.errors[0].second.rfind(c.failurePrefix, 0), 0u) << client.errors[0].second;
  }
}

TEST_F(SslClientPeer, ReuseSslSessionResumesTheSessionOnTheNextConnection) {
  struct Case {
    const char* protocols;
    bool reuse;
  };
  for (const Case& c : {Case{"0xC00", true}, Case{"0x3000", true}, Case{"0x3000", false}}) {
    SCOPED_TRACE(std::string(c.protocols) + (c.reuse ? " reuse" : " no reuse"));
    SServer server;
    StartEcho(server, "server");
    RecordingSslClient client;
    ASSERT_EQ(client.Set(std::string("SSLEnabledProtocols=") + c.protocols), 0);
    ASSERT_EQ(client.Set(c.reuse ? "ReuseSSLSession=true" : "ReuseSSLSession=false"), 0);
    const void* first = nullptr;
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(client.Connect("localhost", server.port()), 0) << ::testing::PrintToString(client.events);
      if (round == 0) first = client.sslCredentials();
      EXPECT_EQ(client.sslSessionResumed(), c.reuse && round == 1);
      // A round trip, so that a TLS 1.3 ticket has arrived before the end.
      client.receivedBytes.clear();
      ASSERT_EQ(client.Send("round\n"), 0);
      ASSERT_EQ(client.WaitForText("dnuor"), 0);
      ASSERT_EQ(client.SetConnected(false), 0);
      ASSERT_EQ(client.WaitUntil([&] { return !client.socketOpen(); }), 0);
    }
    if (c.reuse) {
      EXPECT_EQ(client.sslCredentials(), first) << "the first credentials are kept";
    }
  }
}

TEST_F(SslClientPeer, RenegotiationByTheServerKeepsTheSessionGoing) {
  SServer server;
  ASSERT_TRUE(server.Start(Identity("server", {"-CAfile", pki_->Path("ca.pem"), "-tls1_2", "-client_renegotiation",
                                               "-no_resumption_on_reneg"}),
                           true))
      << server.failure();
  RecordingSslClient client;
  ASSERT_EQ(client.SetEOL("\n"), 0);
  ASSERT_EQ(client.Connect("localhost", server.port()), 0) << ::testing::PrintToString(client.events);
  ASSERT_EQ(client.Send("marker-before\n"), 0);
  ASSERT_TRUE(server.WaitForLog("marker-before")) << server.Log();

  const int readyBefore = client.readyCount;
  ASSERT_TRUE(server.Command("r"));
  // The new handshake runs when the request is read; the session's parameters are reported again.
  auto negotiated = [&] {
    int n = 0;
    for (const std::string& s : client.sslStatuses) n += s.rfind("Negotiated SSL parameters: ", 0) == 0;
    return n;
  };
  ASSERT_EQ(client.WaitUntil([&] { return negotiated() == 2; }), 0) << ::testing::PrintToString(client.events);
  EXPECT_GT(client.readyCount, readyBefore) << "sending may go on";
  EXPECT_EQ(client.connectedCodes, std::vector<Rc>{0}) << "still one connection";
  EXPECT_EQ(client.authentications.size(), 1u) << "the same certificate is not offered again";

  ASSERT_TRUE(server.Command("after renegotiation"));
  ASSERT_EQ(client.WaitForText("after renegotiation"), 0) << ::testing::PrintToString(client.events);
  ASSERT_EQ(client.Send("marker-after\n"), 0);
  EXPECT_TRUE(server.WaitForLog("marker-after")) << server.Log();
  EXPECT_TRUE(client.errors.empty()) << ::testing::PrintToString(client.errors);
}

TEST_F(SslClientPeer, OneRecordPerSendCall) {
  SServer server;
  StartEcho(server, "server");
  RecordingSslClient client;
  ASSERT_EQ(client.SetEOL("\n"), 0);
  ASSERT_EQ(client.Connect("localhost", server.port()), 0);

  std::string lines;
  for (int i = 0; i < 400; ++i) lines += std::string(98, static_cast<char>('a' + i % 26)) + std::to_string(i % 10) + "\n";
  ASSERT_EQ(lines.size(), 40000u);
  EXPECT_EQ(client.SendSecure(lines.data(), lines.size()), platform::sock::kWsaEWouldBlock);
  EXPECT_EQ(client.bytesConsumed(), 16384u);
  // The caller goes on from the consumed count.
  ASSERT_EQ(client.Send(std::string_view(lines).substr(client.bytesConsumed())), 0);
  ASSERT_EQ(client.WaitForPieces(400), 0) << client.received.size();
  for (int i = 0; i < 400; ++i) {
    std::string line = std::string(98, static_cast<char>('a' + i % 26)) + std::to_string(i % 10);
    ASSERT_EQ(client.received[static_cast<size_t>(i)].bytes, std::string(line.rbegin(), line.rend())) << i;
  }

  // Not established: nothing can be sent.
  ASSERT_EQ(client.SetConnected(false), 0);
  ASSERT_EQ(client.WaitUntil([&] { return !client.socketOpen(); }), 0);
  EXPECT_EQ(client.SendSecure("x", 1), platform::sock::kWsaENotConn);
}

TEST_F(SslClientPeer, NoUsableProtocolFailsTheConnectAtOnce) {
  SServer server;
  StartEcho(server, "server");
  RecordingSslClient client;
  // SSL 3 only: nothing this platform will speak.
  ASSERT_EQ(client.Set("SSLEnabledProtocols=0x30"), 0);
  ASSERT_EQ(client.SetRemoteHost("localhost"), 0);
  ASSERT_EQ(client.SetRemotePort(server.port()), 0);
  EXPECT_EQ(client.SetConnected(true), 273);
  EXPECT_EQ(client.error().text, "Could not acquire security credentials: error 0x80090302.");
  EXPECT_FALSE(client.socketOpen()) << "no connection is attempted";
  EXPECT_EQ(client.sslState(), SslState::kNone);

  ASSERT_EQ(client.Set("SSLEnabledProtocols=255"), 0);
  EXPECT_EQ(client.Connect("localhost", server.port()), 0) << ::testing::PrintToString(client.events);
}

TEST_F(SslClientPeer, RefusedConnectReportsAndLeavesNoSessionBehind) {
  const int port = FreeLoopbackPort();
  RecordingSslClient client;
  EXPECT_EQ(client.Connect("127.0.0.1", port), platform::sock::kWsaEConnRefused);
  const std::vector<std::string> expected = {
      "ssl Attempting to connect to server.",
      "status Remote host connection failed. 10061",
      "status Connection to host failed. 10061",
  };
  ASSERT_GE(client.events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(client.events.begin(), client.events.begin() + 3), expected);
  EXPECT_EQ(client.events[3].rfind("connected 10061 ", 0), 0u) << client.events[3];
  EXPECT_EQ(client.sslState(), SslState::kNone);

  SServer server;
  StartEcho(server, "server");
  EXPECT_EQ(client.Connect("localhost", server.port()), 0) << ::testing::PrintToString(client.events);
}

}  // namespace
}  // namespace crv::test

namespace crv::test {
namespace {

// A reader of counted blocks over the connection: a line ending in "{n}" is
// followed by n bytes taken as they come, line ends and all; lines resume after.
struct CountedBlocks {
  uint64_t left = 0;
  std::string block;
  std::vector<std::string> lines;

  void OnPiece(RecordingSslClient& client, const RecordingSslClient::Received& piece) {
    if (left > 0) {
      block += piece.bytes;
      left -= piece.bytes.size();
      return;
    }
    lines.push_back(piece.bytes);
    if (piece.eol && piece.bytes.ends_with('}')) {
      left = std::stoull(piece.bytes.substr(piece.bytes.rfind('{') + 1));
      ASSERT_EQ(client.SetRawCount(left), 0);
    }
  }
};

TEST_F(SslClientPeer, CountedBytesAfterALineAreTakenWhateverTheyHoldOnPlainAndTlsConnections) {
  SServer server;
  StartEcho(server, "server");
  EchoPeer plain;
  ASSERT_TRUE(plain.Start()) << plain.failure();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    RecordingSslClient client;
    ASSERT_EQ(client.SetEOL("\n"), 0);
    CountedBlocks reader;
    client.onData = [&](RecordingSslClient& c, const RecordingSslClient::Received& piece) { reader.OnPiece(c, piece); };
    if (tls) {
      ASSERT_EQ(client.Connect("localhost", server.port()), 0) << ::testing::PrintToString(client.events);
      // The echo reverses each line: these come back as "A {8}", "abc", "def", "tail".
      ASSERT_EQ(client.Send("}8{ A\ncba\nfed\nliat\n"), 0);
    } else {
      ASSERT_EQ(client.ConnectPlain("127.0.0.1", plain.port()), 0) << ::testing::PrintToString(client.events);
      ASSERT_EQ(client.Send("A {8}\nabc\ndef\ntail\n"), 0);
    }
    ASSERT_EQ(client.WaitUntil([&] { return reader.lines.size() >= 2; }), 0) << ::testing::PrintToString(client.events);
    EXPECT_EQ(reader.block, "abc\ndef\n");
    EXPECT_EQ(reader.lines, (std::vector<std::string>{"A {8}", "tail"}));
  }
}

}  // namespace
}  // namespace crv::test
