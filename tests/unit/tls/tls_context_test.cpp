// Two of our contexts, client and server, talking through memory: handshakes,
// data, record boundaries, close-notify, key update, renegotiation, client
// certificates, protocol masks and the failures a caller branches on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_pki.h"
#include "tls_link.h"

namespace crv::platform::tls {
namespace {

using test::ClientOptions;
using test::Endpoint;
using test::Link;
using test::MakeCredentials;
using test::ServerOptions;
using test::TestPki;

// Masks holding only the TLS 1.2 bit or only the TLS 1.3 bit.
constexpr std::uint32_t kOnly12 = kProtocolTls12;
constexpr std::uint32_t kOnly13 = kProtocolTls13;

// Deterministic lowercase text; the i / 251 term shifts the 26-letter cycle every 251 bytes, for
// example i = 0 gives 'a', i = 1 gives 'h' and i = 251 gives (1757 + 1) % 26 = 16, 'q'.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// One record of `data` from `from`, not yet on the wire.
std::string Record(Endpoint& from, std::string_view data) {
  // The endpoint's pending wire bytes are set aside so that the record Send makes can be lifted
  // out alone, then restored; the caller decides when that record is delivered.
  std::string saved;
  saved.swap(from.wire);
  EXPECT_TRUE(from.Send(data));
  std::string record;
  record.swap(from.wire);
  from.wire.swap(saved);
  return record;
}

// 21 is the TLS alert content type; under TLS 1.3 an alert sent after the handshake travels as
// type 23, so alert checks use TLS 1.2.
bool IsAlert(const std::string& bytes) { return !bytes.empty() && bytes[0] == 21; }

// The masks are the enabled protocols given to each side's credentials; the bits are what Info
// reports, which differ between client and server for the same version (0x800 and 0x400 for TLS
// 1.2, 0x2000 and 0x1000 for TLS 1.3); trailer is the expected StreamSizes trailer.
struct VersionCase {
  const char* name;
  std::uint32_t clientMask;
  std::uint32_t serverMask;
  std::uint32_t clientBits;
  std::uint32_t serverBits;
  const char* protocol;
  std::uint32_t trailer;
};

// 255 sets every bit of the low byte. With a gap between 1.1 and 1.3 only the newest run, 1.3, is
// used, as the row's expected bits show.
const VersionCase kVersionCases[] = {
    {"defaults", 255, 255, 0x2000, 0x1000, "TLS 1.3", 17},
    {"client 1.2 only", kOnly12, 255, 0x800, 0x400, "TLS 1.2", 24},
    {"server 1.2 only", 255, kOnly12, 0x800, 0x400, "TLS 1.2", 24},
    {"both 1.3 only", kOnly13, kOnly13, 0x2000, 0x1000, "TLS 1.3", 17},
    {"client bits of 1.2 and 1.3, server 1.2", 0x800 | 0x2000, 0x400, 0x800, 0x400, "TLS 1.2", 24},
    // OpenSSL takes one range of versions: the newest run of the mask.
    {"1.1 and 1.3 around a gap", kProtocolTls11 | kOnly13, kOnly13, 0x2000, 0x1000, "TLS 1.3", 17},
};

TEST(TlsHandshake, VersionsCarryDataBothWays) {
  const TestPki& pki = TestPki::Get();
  for (const VersionCase& c : kVersionCases) {
    SCOPED_TRACE(c.name);
    Link link(MakeCredentials(ClientOptions(c.clientMask)), MakeCredentials(ServerOptions(c.serverMask)));
    // On failure both sides' last statuses are printed in hex.
    ASSERT_TRUE(link.Handshake()) << std::hex << link.client.last << " " << link.server.last;

    ConnectionInfo client, server;
    ASSERT_EQ(link.client.ctx->Info(client), kSecOk);
    ASSERT_EQ(link.server.ctx->Info(server), kSecOk);
    EXPECT_EQ(client.protocol, c.clientBits);
    EXPECT_EQ(server.protocol, c.serverBits);
    EXPECT_EQ(client.protocolName, c.protocol);
    EXPECT_EQ(client.cipherName, server.cipherName);
    EXPECT_EQ(client.exchangeName, "ECDHE");
    EXPECT_EQ(client.exchange, kAlgEcdhEphemeral);

    StreamSizes sizes;
    ASSERT_EQ(link.client.ctx->Sizes(sizes), kSecOk);
    EXPECT_EQ(sizes.header, 5u);
    EXPECT_EQ(sizes.maximumMessage, 16384u);
    EXPECT_EQ(sizes.trailer, c.trailer);

    std::string der;
    EXPECT_EQ(link.client.ctx->PeerCertificate(der), kSecOk);
    // The client sees the server's leaf certificate and, as its chain, only the intermediate.
    EXPECT_EQ(der, pki.server.certDer);
    std::vector<std::string> chain;
    EXPECT_EQ(link.client.ctx->PeerChain(chain), kSecOk);
    EXPECT_EQ(chain, pki.server.chainDer);
    // The server asked for no client certificate, so it has none to report.
    EXPECT_EQ(link.server.ctx->PeerCertificate(der), kSecNoCredentials);

    // Both payloads, 40000 and 69997 bytes, exceed the 16384-byte maximum message, so neither fits
    // in one record.
    const std::string up = Pattern(40000), down = Pattern(70000).substr(3);
    ASSERT_TRUE(link.client.Send(up));
    ASSERT_TRUE(link.server.Send(down));
    link.Flush();
    EXPECT_EQ(link.server.plaintext, up);
    EXPECT_EQ(link.client.plaintext, down);
  }
}

TEST(TlsHandshake, NoCommonVersionFailsOnBothSides) {
  struct Case {
    const char* name;
    std::uint32_t clientMask;
    std::uint32_t serverMask;
  };
  const Case cases[] = {
      {"client 1.2, server 1.3", kOnly12, kOnly13},
      {"client 1.3, server 1.2", kOnly13, kOnly12},
      {"client 1.1 and 1.3 (a gap), server 1.2", kProtocolTls11 | kOnly13, kOnly12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(MakeCredentials(ClientOptions(c.clientMask)), MakeCredentials(ServerOptions(c.serverMask)));
    // The client's first step yields its hello and asks to continue.
    ASSERT_EQ(link.client.StepHandshake(), kSecContinueNeeded);
    link.Deliver(link.client, link.server);
    // The server refuses the hello and leaves an alert in its wire.
    EXPECT_EQ(link.server.last, kSecUnsupportedFunction) << link.server.ctx->LastDetail();
    ASSERT_TRUE(IsAlert(link.server.wire));
    // The alert makes the client fail with the same status.
    link.Deliver(link.server, link.client);
    EXPECT_EQ(link.client.last, kSecUnsupportedFunction) << link.client.ctx->LastDetail();
    // A failed context stays failed.
    std::size_t extra = 0;
    std::string out;
    // A context that failed answers every later handshake step with kSecInvalidHandle, even on
    // empty input.
    EXPECT_EQ(link.server.ctx->Handshake("", out, extra), kSecInvalidHandle);
  }
}

TEST(TlsHandshake, OpenSslSecurityLevelStillApplies) {
  // TLS 1.0 can be asked for, but OpenSSL's default security level refuses
  // the signatures it would need.
  Link link(MakeCredentials(ClientOptions(kProtocolTls10)), MakeCredentials(ServerOptions()));
  EXPECT_FALSE(link.Handshake());
  // Only the server's status is pinned down; the client just has to fail.
  EXPECT_EQ(link.server.last, kSecAlgorithmMismatch) << link.server.ctx->LastDetail();
  EXPECT_TRUE(IsFailure(link.client.last));
}

TEST(TlsCredentials, RefusesUnusableOptions) {
  const TestPki& pki = TestPki::Get();
  struct Case {
    const char* name;
    CredentialOptions options;
    SecStatus status;
  };
  std::vector<Case> cases;
  // Each case starts from valid server options and changes one field, so the expected status comes
  // from that field alone.
  auto add = [&](const char* name, SecStatus status, auto edit) {
    Case c{name, ServerOptions(), status};
    edit(c.options);
    cases.push_back(std::move(c));
  };
  // 0x3F and 0 leave no version that can be used.
  add("only PCT, SSL 2 and SSL 3 bits", kSecUnsupportedFunction, [](auto& o) { o.enabledProtocols = 0x3F; });
  add("no bits", kSecUnsupportedFunction, [](auto& o) { o.enabledProtocols = 0; });
  add("stronger than any suite", kSecAlgorithmMismatch, [](auto& o) { o.minimumCipherStrength = 512; });
  add("server without certificate", kSecNoCredentials, [](auto& o) {
    o.certificate = {};
    o.privateKey = {};
  });
  add("certificate not DER", kSecUnknownCredentials, [](auto& o) { o.certificate = "not a certificate"; });
  // A certificate followed by one extra byte is refused, so the whole input must be a single DER
  // certificate.
  const std::string padded = pki.server.certDer + "x";
  add("certificate with trailing bytes", kSecUnknownCredentials, [&](auto& o) { o.certificate = padded; });
  add("key not PKCS#8", kSecUnknownCredentials, [](auto& o) { o.privateKey = "not a key"; });
  // A well-formed key that does not match the server certificate.
  add("key of another certificate", kSecUnknownCredentials, [&](auto& o) { o.privateKey = pki.client.keyDer; });
  add("chain certificate not DER", kSecUnknownCredentials, [](auto& o) { o.chain = {"junk"}; });
  add("unknown use", kSecInvalidParameter, [](auto& o) { o.use = static_cast<CredentialUse>(9); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Credentials> creds;
    std::string detail;
    // On every refusal creds stays null and detail explains why.
    EXPECT_EQ(AcquireCredentials(c.options, creds, detail), c.status) << detail;
    EXPECT_EQ(creds, nullptr);
    EXPECT_FALSE(detail.empty());
  }
}

TEST(TlsHandshake, MinimumStrengthPicksStrongSuites) {
  for (std::uint32_t mask : {kOnly12, kOnly13}) {
    SCOPED_TRACE(mask);
    CredentialOptions options = ClientOptions(mask);
    // Asking for 256 bits rules out weaker suites; the suite chosen must report exactly 256 under
    // both versions.
    options.minimumCipherStrength = 256;
    Link link(MakeCredentials(options), MakeCredentials(ServerOptions()));
    ASSERT_TRUE(link.Handshake());
    ConnectionInfo info;
    ASSERT_EQ(link.client.ctx->Info(info), kSecOk);
    EXPECT_EQ(info.cipherStrength, 256u) << info.cipherName;
  }
}

// The handshake delivered one byte at a time: every step on a partial record
// reports "incomplete" and consumes nothing, and the handshake still completes.
TEST(TlsRecords, HandshakeAndDataDeliveredByteByByte) {
  for (std::uint32_t mask : {kOnly12, kOnly13}) {
    SCOPED_TRACE(mask);
    Link link(MakeCredentials(ClientOptions(mask)), MakeCredentials(ServerOptions()));
    // Link delivers one byte per step here.
    link.chunk = 1;
    ASSERT_TRUE(link.Handshake());
    link.Flush();  // tickets

    const std::string record = Record(link.server, "split me");
    std::string inbox;
    // Each prefix shorter than the record returns incomplete, reports every held byte as extra and
    // leaves inbox as it was.
    for (std::size_t i = 0; i + 1 < record.size(); ++i) {
      inbox += record[i];
      DecryptResult result;
      std::string out;
      ASSERT_EQ(link.client.ctx->Decrypt(inbox, result, out), kSecIncompleteMessage) << i;
      EXPECT_EQ(result.extra, inbox.size());
      EXPECT_TRUE(result.plaintext.empty());
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(inbox, record.substr(0, i + 1));  // untouched
    }
    // The last byte completes the record; nothing follows it, so extra is 0.
    inbox += record.back();
    DecryptResult result;
    std::string out;
    ASSERT_EQ(link.client.ctx->Decrypt(inbox, result, out), kSecOk);
    EXPECT_EQ(std::string(result.plaintext.data(), result.plaintext.size()), "split me");
    EXPECT_EQ(result.extra, 0u);
  }
}

// The last handshake flight, two application records and the start of a third
// arrive in one read: the step completes and reports exactly the records as
// extra, and each decryption reports exactly what follows its record.
TEST(TlsRecords, LastFlightWithRecordsBehindIt) {
  for (std::uint32_t mask : {kOnly12, kOnly13}) {
    SCOPED_TRACE(mask);
    Link link(MakeCredentials(ClientOptions(mask)), MakeCredentials(ServerOptions()));
    ASSERT_EQ(link.client.StepHandshake(), kSecContinueNeeded);
    // The handshake is driven by hand, alternating sender and receiver for up to 10 rounds, until
    // the sender has finished and can already make records while the receiver still waits for that
    // last flight.
    Endpoint* sender = &link.client;
    Endpoint* receiver = &link.server;
    bool checked = false;
    for (int round = 0; round < 10 && !checked; ++round) {
      if (!sender->handshaking && receiver->handshaking) {
        const std::string first = Record(*sender, "first");
        const std::string second = Record(*sender, "second");
        const std::string third = Record(*sender, "third");
        // Two whole records plus the first 3 bytes of a third, fewer than its 5-byte header.
        const std::string behind = first + second + third.substr(0, 3);
        receiver->inbox = sender->wire + behind;
        sender->wire.clear();
        std::size_t extra = 0;
        std::string out;
        ASSERT_EQ(receiver->ctx->Handshake(receiver->inbox, out, extra), kSecOk);
        // extra counts every trailing byte that is not part of the handshake: both records and the
        // 3 bytes.
        EXPECT_EQ(extra, behind.size());
        std::string inbox = behind;
        DecryptResult result;
        ASSERT_EQ(receiver->ctx->Decrypt(inbox, result, out), kSecOk);
        EXPECT_EQ(std::string(result.plaintext.begin(), result.plaintext.end()), "first");
        EXPECT_EQ(result.extra, second.size() + 3);
        // extra counts bytes at the end of the input, so the next record starts at inbox.size() -
        // extra; erasing up to there keeps only those bytes.
        inbox.erase(0, inbox.size() - result.extra);
        ASSERT_EQ(receiver->ctx->Decrypt(inbox, result, out), kSecOk);
        EXPECT_EQ(std::string(result.plaintext.begin(), result.plaintext.end()), "second");
        EXPECT_EQ(result.extra, 3u);
        inbox.erase(0, inbox.size() - result.extra);
        // Three bytes are not even a header, so the third record stays incomplete.
        EXPECT_EQ(receiver->ctx->Decrypt(inbox, result, out), kSecIncompleteMessage);
        checked = true;
        break;
      }
      // Otherwise deliver the sender's flight, step the receiver and swap roles.
      receiver->inbox += sender->wire;
      sender->wire.clear();
      ASSERT_FALSE(IsFailure(receiver->StepHandshake()));
      std::swap(sender, receiver);
    }
    // checked is set only when that point was reached within the 10 rounds.
    EXPECT_TRUE(checked);
  }
}

// Handshake messages cut over many records, and several messages in one
// record: the plaintext part of the flight is re-cut before delivery.
TEST(TlsRecords, HandshakeMessagesAcrossAndWithinRecords) {
  struct Case {
    const char* name;
    std::uint32_t mask;
    bool cutClientHello;  // else the server's first flight
    std::size_t pieceSize;  // 0: everything in one record
  };
  const Case cases[] = {
      {"TLS 1.2 server flight in one record", kOnly12, false, 0},
      {"TLS 1.2 server flight in 100-byte records", kOnly12, false, 100},
      {"TLS 1.2 server flight in 7-byte records", kOnly12, false, 7},
      {"TLS 1.3 client hello in 50-byte records", kOnly13, true, 50},
      {"TLS 1.2 client hello in 1-byte records", kOnly12, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(MakeCredentials(ClientOptions(c.mask)), MakeCredentials(ServerOptions()));
    ASSERT_EQ(link.client.StepHandshake(), kSecContinueNeeded);
    link.started = true;
    // Joins the bodies of the leading type-22 records, up to the first record of another type, and
    // re-frames that stream into pieceSize-byte records, or one record when the size is 0;
    // everything from the first other record on follows unchanged. A 250-byte stream with pieces
    // of 100 becomes records of 100, 100 and 50 bytes.
    auto recut = [&](std::string& wire) {
      std::string handshake, rest;
      for (const auto& r : test::SplitRecords(wire)) {
        if (r.type == 22 && rest.empty())
          handshake += r.body;
        else
          rest += test::JoinRecord(r.type, r.body);
      }
      std::string out;
      const std::size_t piece = c.pieceSize == 0 ? handshake.size() : c.pieceSize;
      for (std::size_t at = 0; at < handshake.size(); at += piece)
        out += test::JoinRecord(22, std::string_view(handshake).substr(at, piece));
      wire = out + rest;
    };
    if (c.cutClientHello) {
      recut(link.client.wire);
    } else {
      // Once the hello reaches the server, its wire holds the first server flight to be cut.
      link.Deliver(link.client, link.server);
      recut(link.server.wire);
    }
    // The handshake must still finish, so each side reassembles messages cut across records and
    // splits messages packed into one.
    EXPECT_TRUE(link.Handshake()) << std::hex << link.client.last << " " << link.server.last;
  }
}

TEST(TlsSession, CloseNotifyExpiresTheContext) {
  for (std::uint32_t mask : {kOnly12, kOnly13}) {
    SCOPED_TRACE(mask);
    Link link(MakeCredentials(ClientOptions(mask)), MakeCredentials(ServerOptions()));
    ASSERT_TRUE(link.Handshake());
    link.Flush();

    // We close first: our records end, the peer's still decrypt until its close.
    std::string notify;
    // The client closes first, and notify holds its close_notify.
    ASSERT_EQ(link.client.ctx->Shutdown(notify), kSecOk);
    // An alert record; TLS 1.3 hides the type inside an application record.
    ASSERT_FALSE(notify.empty());
    // Type 21 under TLS 1.2 and 23 under TLS 1.3.
    EXPECT_EQ(notify[0], mask == kOnly12 ? 21 : 23);
    std::string record(64, '\0');
    std::size_t length = 0;
    // After its own Shutdown a context refuses to encrypt and reports length 0.
    EXPECT_EQ(link.client.ctx->Encrypt("late", record, length), kSecContextClosed);
    EXPECT_EQ(length, 0u);

    link.server.inbox += notify;
    // The peer's close_notify expires the server's reading side, yet the server can still send
    // before its own Shutdown.
    EXPECT_EQ(link.server.DecryptAll(), kSecContextExpired);
    ASSERT_TRUE(link.server.Send("after your close"));
    std::string reply;
    ASSERT_EQ(link.server.ctx->Shutdown(reply), kSecOk);
    // The server's data comes ahead of its close, so the client decrypts it before reporting
    // expired.
    link.client.inbox += link.server.wire + reply;
    link.server.wire.clear();
    EXPECT_EQ(link.client.DecryptAll(), kSecContextExpired);
    EXPECT_EQ(link.client.plaintext, "after your close");
  }
}

TEST(TlsSession, KeyUpdateIsAnsweredAndDataFlows) {
  for (bool askPeer : {true, false}) {
    SCOPED_TRACE(askPeer);
    Link link(MakeCredentials(ClientOptions(kOnly13)), MakeCredentials(ServerOptions()));
    ASSERT_TRUE(link.Handshake());
    link.Flush();

    std::string update;
    // askPeer decides whether the update asks the client to update its keys in return.
    ASSERT_EQ(link.server.ctx->RequestKeyUpdate(askPeer, update), kSecOk);
    ASSERT_FALSE(update.empty());
    DecryptResult result;
    std::string answer;
    // The update decrypts to no plaintext and leaves no extra bytes.
    ASSERT_EQ(link.client.ctx->Decrypt(update, result, answer), kSecOk);
    EXPECT_TRUE(result.plaintext.empty());
    EXPECT_EQ(result.extra, 0u);
    EXPECT_EQ(answer.empty(), !askPeer);  // asked: the client updates its keys too

    link.server.inbox += answer;
    // The server takes the answer, and data then flows both ways under the new keys.
    EXPECT_EQ(link.server.DecryptAll(), kSecOk);
    ASSERT_TRUE(link.client.Send("up after update"));
    ASSERT_TRUE(link.server.Send("down after update"));
    link.Flush();
    EXPECT_EQ(link.server.plaintext, "up after update");
    EXPECT_EQ(link.client.plaintext, "down after update");
  }
}

TEST(TlsSession, KeyUpdateAndRenegotiationNeedTheirVersion) {
  Link tls12(MakeCredentials(ClientOptions(kOnly12)), MakeCredentials(ServerOptions()));
  Link tls13(MakeCredentials(ClientOptions(kOnly13)), MakeCredentials(ServerOptions()));
  ASSERT_TRUE(tls12.Handshake());
  ASSERT_TRUE(tls13.Handshake());
  std::string out;
  // Key update exists only under TLS 1.3 and renegotiation only under TLS 1.2; each refused call
  // leaves out empty.
  EXPECT_EQ(tls12.server.ctx->RequestKeyUpdate(true, out), kSecUnsupportedFunction);
  EXPECT_EQ(tls13.server.ctx->RequestRenegotiation(out), kSecUnsupportedFunction);
  EXPECT_EQ(tls12.client.ctx->RequestRenegotiation(out), kSecUnsupportedFunction);
  EXPECT_TRUE(out.empty());
}

TEST(TlsSession, ServerRenegotiationGoesThroughTheHandshakeStep) {
  Link link(MakeCredentials(ClientOptions(kOnly12)), MakeCredentials(ServerOptions()));
  ASSERT_TRUE(link.Handshake());

  std::string hello;
  // The server's request reaches the client through Decrypt, not through a handshake step.
  ASSERT_EQ(link.server.ctx->RequestRenegotiation(hello), kSecOk);
  ASSERT_FALSE(hello.empty());
  DecryptResult result;
  std::string clientHello;
  // The client's Decrypt signals renegotiation and writes its new hello into the output.
  ASSERT_EQ(link.client.ctx->Decrypt(hello, result, clientHello), kSecRenegotiate);
  ASSERT_FALSE(clientHello.empty());
  // No records while the new handshake runs.
  std::string record(64, '\0');
  std::size_t length = 0;
  // No records can be encrypted while the new handshake runs.
  EXPECT_EQ(link.client.ctx->Encrypt("x", record, length), kSecInvalidHandle);

  std::string serverFlight;
  // The server's Decrypt of that hello also signals renegotiation and returns its flight.
  ASSERT_EQ(link.server.ctx->Decrypt(clientHello, result, serverFlight), kSecRenegotiate);
  ASSERT_FALSE(serverFlight.empty());
  // Marking both sides as handshaking lets the Link's ordinary steps carry the rest of the new
  // handshake.
  link.client.handshaking = link.server.handshaking = true;
  link.client.inbox = serverFlight;
  link.client.StepHandshake();
  link.Flush();
  // Flushing must finish the new handshake on both sides.
  EXPECT_FALSE(link.client.handshaking);
  EXPECT_FALSE(link.server.handshaking);

  ASSERT_TRUE(link.client.Send("after renegotiation"));
  ASSERT_TRUE(link.server.Send("likewise"));
  link.Flush();
  EXPECT_EQ(link.server.plaintext, "after renegotiation");
  EXPECT_EQ(link.client.plaintext, "likewise");
}

TEST(TlsClientCertificate, RequestedOptionalOrRequired) {
  const TestPki& pki = TestPki::Get();
  struct Case {
    const char* name;
    std::uint32_t mask;
    bool required;
    bool clientHasCertificate;
    // How often the client's handshake reported missing credentials: 1 whenever the server asks
    // and the client has no certificate.
    int incompleteCredentials;
    bool completes;
    SecStatus serverFailure;
    SecStatus clientFailure;
  };
  const Case cases[] = {
      {"1.2 optional, none", kOnly12, false, false, 1, true, kSecOk, kSecOk},
      {"1.3 optional, none", kOnly13, false, false, 1, true, kSecOk, kSecOk},
      {"1.2 optional, given", kOnly12, false, true, 0, true, kSecOk, kSecOk},
      {"1.3 required, given", kOnly13, true, true, 0, true, kSecOk, kSecOk},
      // TLS 1.2 refuses with a handshake_failure alert, TLS 1.3 with
      // certificate_required after the client has finished.
      {"1.2 required, none", kOnly12, true, false, 1, false, kSecCertUnknown, kSecAlgorithmMismatch},
      {"1.3 required, none", kOnly13, true, false, 1, false, kSecCertUnknown, kSecCertUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialOptions clientOptions = ClientOptions(c.mask);
    if (c.clientHasCertificate) {
      clientOptions.certificate = pki.client.certDer;
      clientOptions.privateKey = pki.client.keyDer;
    }
    CredentialOptions serverOptions = ServerOptions();
    // The server asks for a client certificate; requireClientCertificate decides whether lacking
    // one fails the handshake.
    serverOptions.use = CredentialUse::kInboundAskClientCertificate;
    serverOptions.requireClientCertificate = c.required;
    Link link(MakeCredentials(clientOptions), MakeCredentials(serverOptions));
    const bool done = link.Handshake();
    link.Flush();
    EXPECT_EQ(link.client.incompleteCredentials, c.incompleteCredentials);
    EXPECT_EQ(done, c.completes);
    if (c.completes) {
      std::string der;
      EXPECT_EQ(link.server.ctx->PeerCertificate(der), c.clientHasCertificate ? kSecOk : kSecNoCredentials);
      // Without a client certificate the DER stays empty.
      EXPECT_EQ(der, c.clientHasCertificate ? pki.client.certDer : "");
    } else {
      EXPECT_EQ(link.server.last, c.serverFailure) << link.server.ctx->LastDetail();
      EXPECT_EQ(link.client.last, c.clientFailure) << link.client.ctx->LastDetail();
    }
  }
}

TEST(TlsSession, ClientResumesPerTarget) {
  for (std::uint32_t mask : {kOnly12, kOnly13}) {
    SCOPED_TRACE(mask);
    // The same credential objects serve every link in the loop, so sessions outlive a link and are
    // kept per target: the second visit to a target resumes, while a new target does not, even
    // against the same server.
    auto client = MakeCredentials(ClientOptions(mask));
    auto server = MakeCredentials(ServerOptions());
    struct Step {
      const char* target;
      bool resumed;
    };
    for (const Step& step : {Step{"localhost", false}, Step{"localhost", true}, Step{"other.example", false},
                             Step{"127.0.0.1", false}, Step{"127.0.0.1", true}}) {
      SCOPED_TRACE(step.target);
      // The third argument is the client's target name.
      Link link(client, server, step.target);
      ASSERT_TRUE(link.Handshake());
      link.Flush();  // TLS 1.3 tickets arrive after the handshake
      ConnectionInfo info;
      ASSERT_EQ(link.client.ctx->Info(info), kSecOk);
      EXPECT_EQ(info.resumed, step.resumed);
    }
  }
}

TEST(TlsRecords, AlteredOrForeignBytesFail) {
  struct Case {
    const char* name;
    bool handshake;  // fed to the server's first step, else to the client's decryption
    std::string bytes;
    SecStatus status;
    bool alert;
  };
  // TLS 1.2, so that the alert sent back shows as one.
  Link link(MakeCredentials(ClientOptions(kOnly12)), MakeCredentials(ServerOptions()));
  ASSERT_TRUE(link.Handshake());
  link.Flush();
  std::string altered = Record(link.server, "tamper with me");
  // Changing one bit of the record's last byte must make authentication fail.
  altered.back() = static_cast<char>(altered.back() ^ 1);
  // The HTTP request and the record with length 0x4801, over the 18432 limit, are refused as not
  // TLS with no alert. A handshake record full of junk and the altered record both get an alert
  // back.
  const Case cases[] = {
      {"HTTP request", true, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", kSecInvalidToken, false},
      {"oversized record", true, std::string("\x16\x03\x01\x48\x01", 5), kSecInvalidToken, false},
      {"handshake record of junk", true, test::JoinRecord(22, std::string(40, '\x7f')), kSecIllegalMessage, true},
      {"altered application record", false, altered, kSecMessageAltered, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    SecStatus status;
    if (c.handshake) {
      // A fresh server context for each case, with an empty target.
      auto server = NewContext(MakeCredentials(ServerOptions()), "");
      std::size_t extra = 0;
      status = server->Handshake(c.bytes, out, extra);
    } else {
      std::string inbox = c.bytes;
      DecryptResult result;
      status = link.client.ctx->Decrypt(inbox, result, out);
      EXPECT_TRUE(result.plaintext.empty());
      std::string again = c.bytes;
      // After the failure the context is dead, so the same bytes give kSecInvalidHandle.
      EXPECT_EQ(link.client.ctx->Decrypt(again, result, out), kSecInvalidHandle);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(IsAlert(out), c.alert);
  }
}

TEST(TlsRecords, EncryptionLimitsAndInPlaceRecords) {
  Link link(MakeCredentials(ClientOptions(kOnly12)), MakeCredentials(ServerOptions()));
  std::string buffer(20000, '\0');
  std::size_t length = 99;
  DecryptResult result;
  std::string out;
  StreamSizes sizes;
  // Before the handshake Sizes, Encrypt, Decrypt and Info all return kSecInvalidHandle, and
  // Encrypt still sets length to 0, down from 99.
  EXPECT_EQ(link.client.ctx->Sizes(sizes), kSecInvalidHandle);
  EXPECT_EQ(link.client.ctx->Encrypt("early", buffer, length), kSecInvalidHandle);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(link.client.ctx->Decrypt(buffer, result, out), kSecInvalidHandle);
  ConnectionInfo info;
  EXPECT_EQ(link.client.ctx->Info(info), kSecInvalidHandle);

  ASSERT_TRUE(link.Handshake());
  ASSERT_EQ(link.client.ctx->Sizes(sizes), kSecOk);
  const std::string big = Pattern(16385);
  // 16385 bytes is one more than the maximum message of 16384.
  EXPECT_EQ(link.client.ctx->Encrypt(big, buffer, length), kSecInvalidParameter);
  // One byte short of header, 100 bytes of text and trailer.
  std::string tight(sizes.header + 100 + sizes.trailer - 1, '\0');
  EXPECT_EQ(link.client.ctx->Encrypt(big.substr(0, 100), tight, length), kSecBufferTooSmall);
  // Empty text succeeds and produces no record, length 0.
  EXPECT_EQ(link.client.ctx->Encrypt("", buffer, length), kSecOk);
  EXPECT_EQ(length, 0u);

  // In place: the plaintext sits behind the header space of the record buffer.
  for (std::size_t n : {std::size_t{1}, std::size_t{4000}, std::size_t{16384}}) {
    SCOPED_TRACE(n);
    // The buffer holds header + n + trailer bytes, with the text at offset header.
    std::string record(sizes.header + n + sizes.trailer, '\0');
    const std::string text = Pattern(n);
    record.replace(sizes.header, n, text);
    ASSERT_EQ(link.client.ctx->EncryptInPlace(record, n, length), kSecOk);
    ASSERT_LE(length, record.size());
    // length must equal the record's own length field (bytes 3 and 4, high byte first) plus the 5
    // header bytes, so it covers exactly one record and may be shorter than the buffer.
    EXPECT_EQ(length, static_cast<std::size_t>((static_cast<unsigned char>(record[3]) << 8) |
                                               static_cast<unsigned char>(record[4])) + 5);
    // Only the first length bytes, the record itself, are delivered.
    link.server.inbox.append(record, 0, length);
    link.server.plaintext.clear();
    EXPECT_EQ(link.server.DecryptAll(), kSecOk);
    EXPECT_EQ(link.server.plaintext, text);
  }
}

}  // namespace
}  // namespace crv::platform::tls
