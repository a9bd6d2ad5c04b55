// SslClient against scripted TLS servers (OpenSSL in a thread of the test)
// for the byte shapes and endings a real server does not produce on demand:
// TLS started on a plain connection (framed by the line length set while it
// was plain), a record split over two reads, the last
// handshake message and the first record in one read, a server that leaves
// mid-handshake, a close-notify followed by plain text, both ways of
// StopSSL, delivery paused inside a handler, and a record that fails its check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sock.h"
#include "support/net/one_shot_server.h"
#include "support/peer_process.h"
#include "support/ssl/recording_ssl_client.h"
#include "support/ssl/tls_peers.h"

namespace crv::test {
namespace {

using Received = RecordingSslClient::Received;

// Fixture for every test here: SetUp loads the shared test PKI once per test, and each test builds
// its own server context from it with Context.
class SslClientScripted : public ::testing::Test {
 protected:
  // The openssl program and the PKI are both required; if SslTestPki::Get returns null, the test
  // fails with the error text that Get filled in.
  void SetUp() override {
    CRV_REQUIRE_PROGRAM(openssl, "openssl");
    std::string error;
    pki_ = SslTestPki::Get(error);
    ASSERT_NE(pki_, nullptr) << error;
  }

  // Builds a server context from the PKI's server certificate and key. The version argument is
  // passed through as given: tests that need one protocol pass TLS1_2_VERSION or TLS1_3_VERSION,
  // and the rest pass 0.
  ServerTlsContext Context(int version = 0) const {
    return ServerTlsContext(pki_->Path("server.pem"), pki_->Path("server.key"), version);
  }

  // Set in SetUp and only read afterwards; the fixture never releases it.
  const SslTestPki* pki_ = nullptr;
};

TEST_F(SslClientScripted, StartSslOnAnOpenPlainConnection) {
  ServerTlsContext tls = Context();
  ASSERT_TRUE(tls.ok());
  std::string command, secured;
  // The server speaks plain text first and reads the STARTTLS line raw. Only then does it run the
  // handshake and echo the first secured line back inside a 250 reply.
  OneShotServer peer([&](int fd) {
    ScriptedTls session(tls.get(), fd);
    // WriteAll goes straight to the socket and bypasses the session, so the greeting reaches the
    // client unencrypted.
    WriteAll(fd, "220 ready\r\n");
    // Read raw because no handshake has happened yet; the line keeps its CRLF, as the check after
    // Join shows.
    command = session.ReadRawLine();
    WriteAll(fd, "220 go ahead\r\n");
    if (!session.Handshake()) return;
    secured = session.ReadLine();
    session.Write("250 secure " + secured);
    session.Flush();
    session.Read(1);  // until the client leaves
  });

  RecordingSslClient client;
  // Turned off before Connect so that the connection starts plain; the missing "ssl " event
  // confirms that no TLS was attempted.
  ASSERT_EQ(client.SetSSLEnabled(false), 0);
  ASSERT_EQ(client.SetEOL("\r\n"), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", peer.port()), 0) << ::testing::PrintToString(client.events);
  EXPECT_FALSE(client.Has("ssl ")) << "no TLS yet";
  ASSERT_EQ(client.WaitForText("220 ready"), 0);
  ASSERT_EQ(client.Send("STARTTLS\r\n"), 0);
  ASSERT_EQ(client.WaitForText("220 go ahead"), 0);

  // Starts TLS on the already open connection and waits until the handshake ends, without
  // reconnecting.
  ASSERT_EQ(client.StartSslAndWait(), 0) << ::testing::PrintToString(client.events);
  EXPECT_TRUE(client.sslEnabled());
  EXPECT_EQ(client.GetEOL(), "\r\n") << "the line framing carries over to the TLS session";
  EXPECT_EQ(client.lineBuffer().eol(), "") << "the socket's own buffer passes records whole";
  ASSERT_EQ(client.Send("hello\r\n"), 0);
  ASSERT_EQ(client.WaitForText("250 secure hello"), 0) << ::testing::PrintToString(client.events);
  // The flag is true for each piece that ended at the EOL; all three lines here were whole.
  EXPECT_EQ(client.received, (std::vector<Received>{{"220 ready", true}, {"220 go ahead", true},
                                                    {"250 secure hello", true}}));
  EXPECT_EQ(client.StartSSL(), 104) << "a session is under way";

  // Disconnecting ends the server's Read(1), so Join can return and the captured strings are
  // final.
  ASSERT_EQ(client.SetConnected(false), 0);
  peer.Join();
  EXPECT_EQ(command, "STARTTLS\r\n");
  EXPECT_EQ(secured, "hello\r\n");
}

// A connection that lets a test see whether its SSL line buffer exists.
class ChannelProbeClient : public RecordingSslClient {
 public:
  using net::SslClient::channel;
};

TEST_F(SslClientScripted, LineLengthSetOnAPlainConnectionFramesTheLaterTlsData) {
  ServerTlsContext tls = Context();
  ASSERT_TRUE(tls.ok());
  OneShotServer peer([&](int fd) {
    ScriptedTls session(tls.get(), fd);
    WriteAll(fd, "220 go\r\n");
    session.ReadRawLine();
    if (!session.Handshake()) return;
    // Seventeen letters with a maximum line length of 8 come out as 8 + 8 + 1: "abcdefgh" and
    // "ijklmnop" are cut pieces flagged false, and only "q" ends at the CRLF.
    session.Write("abcdefghijklmnopq\r\n");
    session.Flush();
    session.Read(1);  // until the client leaves
  });

  ChannelProbeClient client;
  ASSERT_EQ(client.SetSSLEnabled(false), 0);
  // Set while the connection is still plain; the TLS line buffer created later takes this value as
  // its capacity.
  ASSERT_EQ(client.SetMaxLineLength(8), 0);
  ASSERT_EQ(client.SetEOL("\r\n"), 0);
  // The channel's line buffer exists only once TLS runs, as the three hasLineBuffer checks around
  // StartSslAndWait show.
  EXPECT_FALSE(client.channel().hasLineBuffer()) << "no TLS buffer before TLS starts";
  ASSERT_EQ(client.Connect("127.0.0.1", peer.port()), 0) << ::testing::PrintToString(client.events);
  ASSERT_EQ(client.WaitForText("220 go"), 0);
  EXPECT_FALSE(client.channel().hasLineBuffer()) << "a plain connection does without it";
  ASSERT_EQ(client.Send("STARTTLS\r\n"), 0);

  ASSERT_EQ(client.StartSslAndWait(), 0) << ::testing::PrintToString(client.events);
  ASSERT_TRUE(client.channel().hasLineBuffer());
  EXPECT_EQ(client.channel().lineBuffer().capacity(), 8u);
  // The text spans the second and third pieces, so this wait ends only after the last piece "q"
  // has arrived.
  ASSERT_EQ(client.WaitForText("opq"), 0) << ::testing::PrintToString(client.events);
  // Cut at the length set before TLS started, as the plain line was framed.
  EXPECT_EQ(client.received, (std::vector<Received>{{"220 go", true}, {"abcdefgh", false}, {"ijklmnop", false},
                                                    {"q", true}}));
  EXPECT_EQ(client.GetMaxLineLength(), 8);
  ASSERT_EQ(client.SetConnected(false), 0);
  peer.Join();
}

TEST_F(SslClientScripted, RecordSplitOverTwoReadsIsDecryptedWhenWhole) {
  ServerTlsContext tls = Context();
  // firstPart tells the test that half the record is on the wire. checked holds back the rest
  // until the test has confirmed that nothing was delivered.
  Gate firstPart, checked;
  OneShotServer peer([&](int fd) {
    ScriptedTls session(tls.get(), fd);
    if (!session.Handshake()) return;
    session.Write("split record\n");
    // TakePending hands over the encrypted bytes instead of sending them, so the test can write
    // them to the socket in two parts.
    std::string record = session.TakePending();
    WriteAll(fd, record.substr(0, 9));  // the header and four bytes
    firstPart.Open();
    checked.Wait();
    WriteAll(fd, record.substr(9));
    session.Read(1);
  });

  RecordingSslClient client;
  ASSERT_EQ(client.SetEOL("\n"), 0);
  ASSERT_EQ(client.Connect("localhost", peer.port()), 0) << ::testing::PrintToString(client.events);
  ASSERT_TRUE(firstPart.Wait());
  // Gives the client time to read and process the partial record before the check.
  client.PumpFor(200);
  EXPECT_TRUE(client.received.empty()) << "nothing from half a record";
  EXPECT_TRUE(client.errors.empty());
  checked.Open();
  // Once the remaining bytes arrive, the whole record decrypts into a single piece.
  ASSERT_EQ(client.WaitForPieces(1), 0);
  EXPECT_EQ(client.received, (std::vector<Received>{{"split record", true}}));
  client.SetConnected(false);
}

TEST_F(SslClientScripted, DataInFollowsConnectedWhenItCameWithTheLastHandshakeMessage) {
  // TLS 1.2: the server's last flight (ChangeCipherSpec, Finished) ends the handshake.
  ServerTlsContext tls = Context(TLS1_2_VERSION);
  OneShotServer peer([&](int fd) {
    ScriptedTls session(tls.get(), fd);
    if (!session.Handshake(true)) return;
    session.Write("early\n");
    session.Flush();  // the last flight and the first record in one write
    session.Read(1);
  });

  RecordingSslClient client;
  ASSERT_EQ(client.SetEOL("\n"), 0);
  size_t bytesAtConnected = std::string::npos;
  // Records how much data had been delivered at the moment connected fired. It must be 0: the
  // record that came in with the handshake is handed over only after connected.
  client.onConnected = [&](RecordingSslClient& c, Rc) { bytesAtConnected = c.receivedBytes.size(); };
  ASSERT_EQ(client.Connect("localhost", peer.port()), 0) << ::testing::PrintToString(client.events);
  // Delivered in the same step that completed the handshake, without another read.
  EXPECT_EQ(client.receivedBytes, "early");
  EXPECT_EQ(bytesAtConnected, 0u);
  size_t connected = client.Find("connected 0");
  ASSERT_NE(connected, std::string::npos);
  // The events right after connected are "ready" and then the data, so the early record follows
  // both events without another read.
  ASSERT_GE(client.events.size(), connected + 3);
  EXPECT_EQ(client.events[connected + 1], "ready");
  EXPECT_EQ(client.events[connected + 2], "data early");
  client.SetConnected(false);
}

TEST_F(SslClientScripted, ServerLeavingMidHandshakeEndsTheConnectWith276) {
  OneShotServer peer([](int fd) {
    // Reads the whole ClientHello record, then closes without answering.
    std::string header = ReadExactly(fd, 5);
    if (header.size() == 5)
      ReadExactly(fd, (static_cast<unsigned char>(header[3]) << 8) | static_cast<unsigned char>(header[4]));
  });
  RecordingSslClient client;
  // The handshake runs inside Connect, so the failure code comes back from Connect itself.
  EXPECT_EQ(client.Connect("localhost", peer.port()), 276) << ::testing::PrintToString(client.events);
  const std::string text = "Server disconnected before handshake completion [0xffffffff].";
  ASSERT_EQ(client.errors.size(), 1u) << ::testing::PrintToString(client.events);
  EXPECT_EQ(client.errors[0], std::make_pair(276, text));
  size_t error = client.Find("error 276");
  ASSERT_NE(error, std::string::npos);
  // The error comes first, then the status line, then a connected event that carries the same code
  // and text.
  ASSERT_GE(client.events.size(), error + 3);
  EXPECT_EQ(client.events[error + 1], "status SSL handshake failed. -1");
  EXPECT_EQ(client.events[error + 2], "connected 276 " + text);
  // Pumping afterwards proves that no disconnected event follows a connect that never succeeded,
  // and the socket is already closed.
  client.PumpFor(100);
  EXPECT_TRUE(client.disconnectedCodes.empty()) << "it never was connected";
  EXPECT_FALSE(client.socketOpen());
}

TEST_F(SslClientScripted, ServerAnsweringWithoutTlsFailsTheHandshake) {
  OneShotServer peer([](int fd) {
    std::string header = ReadExactly(fd, 5);
    if (header.size() == 5)
      ReadExactly(fd, (static_cast<unsigned char>(header[3]) << 8) | static_cast<unsigned char>(header[4]));
    // Plain HTTP text arrives where the server's handshake reply should be.
    WriteAll(fd, "HTTP/1.1 400 Bad Request\r\n\r\n");
    // The socket stays open, so the failure comes from the bytes received and not from a close;
    // that is why the text differs from the 276 of an early close.
    ReadUntilClosed(fd);
  });
  RecordingSslClient client;
  EXPECT_EQ(client.Connect("localhost", peer.port()), 276) << ::testing::PrintToString(client.events);
  const std::string text = "error during handshake[2]: 0x80090308";
  EXPECT_EQ(client.errors, (std::vector<std::pair<Rc, std::string>>{{276, text}}));
  // The connected event reports the same text as the error.
  EXPECT_EQ(client.connectedDescriptions, std::vector<std::string>{text});
  EXPECT_EQ(client.lastSslError(), static_cast<int32_t>(0x80090308));
  // The client closes the socket by itself after the failure; otherwise this wait would not return
  // 0.
  ASSERT_EQ(client.WaitUntil([&] { return !client.socketOpen(); }), 0);
  EXPECT_EQ(client.error().text, text) << "the failure's text outlives the close";
  EXPECT_TRUE(client.receivedBytes.empty()) << "nothing of the answer reaches the host";
}

TEST_F(SslClientScripted, CloseNotifyLeavesTheConnectionOpenInPlainText) {
  ServerTlsContext tls = Context();
  bool closeNotifyFromClient = false;
  std::string plainFromClient;
  OneShotServer peer([&](int fd) {
    ScriptedTls session(tls.get(), fd);
    if (!session.Handshake()) return;
    session.Write("secret\n");
    // Shutdown queues the close-notify in the session's output, and TakePending below collects it.
    session.Shutdown();
    // The close-notify and what follows it in plain text, in one piece.
    WriteAll(fd, session.TakePending() + "plain after\n");
    // Waits for the client's answer, then records whether a close-notify was among it.
    session.Read(1);
    closeNotifyFromClient = session.closeNotifyReceived();
    // Read raw, because TLS has ended in both directions by this point.
    plainFromClient = session.ReadRawLine();
  });

  RecordingSslClient client;
  ASSERT_EQ(client.SetEOL("\n"), 0);
  ASSERT_EQ(client.Connect("localhost", peer.port()), 0) << ::testing::PrintToString(client.events);
  ASSERT_EQ(client.WaitForText("plain after"), 0) << ::testing::PrintToString(client.events);
  EXPECT_EQ(client.received, (std::vector<Received>{{"secret", true}, {"plain after", true}}));
  // The "secret" data comes before the end-of-session event and the plain line after it, so the
  // switch happens in the middle of one read.
  size_t ended = client.Find("ssl Server signaled end of session.");
  ASSERT_NE(ended, std::string::npos);
  EXPECT_LT(client.Find("data secret"), ended);
  EXPECT_GT(client.Find("data plain after"), ended);
  // TLS is off, but the TCP connection and the line framing both remain.
  EXPECT_FALSE(client.sslEnabled());
  EXPECT_TRUE(client.IsConnected()) << "the TCP connection stays";
  EXPECT_EQ(client.GetEOL(), "\n");
  EXPECT_TRUE(client.disconnectedCodes.empty());

  // Sent plain; the server reads it with ReadRawLine.
  ASSERT_EQ(client.Send("plain reply\n"), 0);
  peer.Join();
  EXPECT_TRUE(closeNotifyFromClient) << "our close-notify answers the server's";
  EXPECT_EQ(plainFromClient, "plain reply\n");
}

TEST_F(SslClientScripted, StopSslWithAndWithoutCloseNotify) {
  for (bool graceful : {false, true}) {
    SCOPED_TRACE(graceful ? "GracefullyShutDownSSL true" : "GracefullyShutDownSSL false");
    // Pinned to TLS 1.3 so that both modes run on the same protocol.
    ServerTlsContext tls = Context(TLS1_3_VERSION);
    bool closeNotifyFromClient = false;
    std::string firstRaw;
    OneShotServer peer([&](int fd) {
      ScriptedTls session(tls.get(), fd);
      // The server gives up if the handshake fails or the first secured line is not exactly
      // "CCC\n".
      if (!session.Handshake() || session.ReadLine() != "CCC\n") return;
      session.Write("200 clear\n");
      session.Flush();
      if (graceful) {
        session.Read(1);  // the client's close-notify comes before its plain bytes
        closeNotifyFromClient = session.closeNotifyReceived();
      }
      // The first bytes after the client's close-notify, or after StopSSL in the other mode, must
      // already be plain text.
      firstRaw = session.ReadRawLine();
      if (graceful) {
        // Still encrypted until our own close-notify; plain text after it.
        session.Write("still encrypted\n");
        session.Shutdown();
        session.Flush();
      }
      // Always sent plain; in the graceful mode this follows the server's own close-notify.
      WriteAll(fd, "plain reply\n");
    });

    RecordingSslClient client;
    ASSERT_EQ(client.Set(graceful ? "GracefullyShutDownSSL=true" : "GracefullyShutDownSSL=false"), 0);
    ASSERT_EQ(client.SetEOL("\n"), 0);
    ASSERT_EQ(client.Connect("localhost", peer.port()), 0) << ::testing::PrintToString(client.events);
    ASSERT_EQ(client.Send("CCC\n"), 0);
    ASSERT_EQ(client.WaitForText("200 clear"), 0);
    ASSERT_EQ(client.StopSSL(), 0);
    EXPECT_EQ(client.sslEnabled(), graceful) << "only the graceful way keeps reading records";
    // In the graceful mode TLS stays enabled for reading, but sending must already be off, which
    // lets "plain" go out unencrypted.
    EXPECT_FALSE(client.sslSendingActive() && client.sslEnabled());
    ASSERT_EQ(client.Send("plain\n"), 0);
    ASSERT_EQ(client.WaitForText("plain reply"), 0) << ::testing::PrintToString(client.events);
    peer.Join();

    // Checked after Join, when the server thread has finished writing these values.
    EXPECT_EQ(firstRaw, "plain\n") << "sent in plain text, nothing before it";
    EXPECT_EQ(closeNotifyFromClient, graceful);
    std::vector<Received> expected = {{"200 clear", true}};
    // Only the graceful mode still receives this line decrypted, because it was sent before the
    // server's close-notify.
    if (graceful) expected.push_back({"still encrypted", true});
    expected.push_back({"plain reply", true});
    EXPECT_EQ(client.received, expected);
    EXPECT_EQ(client.Has("ssl Server signaled end of session."), graceful);
    EXPECT_TRUE(client.errors.empty()) << ::testing::PrintToString(client.errors);
    client.SetConnected(false);
  }
}

TEST_F(SslClientScripted, DeliveryPausedInsideAHandlerHoldsDecryptedData) {
  ServerTlsContext tls = Context();
  Gate resumed;
  OneShotServer peer([&](int fd) {
    ScriptedTls session(tls.get(), fd);
    if (!session.Handshake()) return;
    // Two records in one write: the second is decrypted while delivery is paused.
    session.Write("a\nb\n");
    session.Write("c\n");
    session.Flush();
    resumed.Wait();
    session.Write("d\n");
    session.Flush();
    session.Read(1);
  });

  RecordingSslClient client;
  ASSERT_EQ(client.SetEOL("\n"), 0);
  // Pauses delivery from inside the handler as soon as "a" arrives, which is in the middle of the
  // first record.
  client.onData = [](RecordingSslClient& c, const Received& piece) {
    if (piece.bytes == "a") c.SetAcceptData(false);
  };
  ASSERT_EQ(client.Connect("localhost", peer.port()), 0) << ::testing::PrintToString(client.events);
  ASSERT_EQ(client.WaitForPieces(1), 0);
  // "b" and "c" have been decrypted by now, but they must stay held while delivery is off.
  client.PumpFor(200);
  EXPECT_EQ(client.received, (std::vector<Received>{{"a", true}}));

  // The server is still waiting on the gate, so "b" and "c" can only come from the held data.
  ASSERT_EQ(client.SetAcceptData(true), 0);
  ASSERT_EQ(client.WaitForPieces(3), 0);
  // Releases "d", which shows that reading from the socket resumes after the held pieces are
  // delivered.
  resumed.Open();
  ASSERT_EQ(client.WaitForPieces(4), 0);
  EXPECT_EQ(client.received, (std::vector<Received>{{"a", true}, {"b", true}, {"c", true}, {"d", true}}));
  client.SetConnected(false);
}

TEST_F(SslClientScripted, DisconnectWaitsForQueuedRecordsWhileLingerIsOn) {
  ServerTlsContext tls = Context();
  Gate drain;
  OneShotServer peer([&](int fd) {
    ScriptedTls session(tls.get(), fd);
    if (!session.Handshake()) return;
    // The server reads nothing, so the client's send buffer and the server's receive buffer both
    // fill up.
    drain.Wait();  // reads nothing until the test has seen the refusal
    session.ReadRaw(size_t{1} << 30);
  });

  RecordingSslClient client;
  ASSERT_EQ(client.Set("OutBufferSize=4096"), 0);
  // A full socket here means the peer's buffer is full. With Nagle's
  // algorithm on (the default) the small send buffer would also fill with
  // segments held back for acknowledgements, which go out a little later.
  ASSERT_EQ(client.Set("TcpNoDelay=true"), 0);
  ASSERT_EQ(client.Connect("localhost", peer.port()), 0) << ::testing::PrintToString(client.events);
  // Records until the socket takes no more and one waits in the queue.
  const std::string chunk(16384, 'q');
  bool queued = false;
  // Stops at the first send that would block and took none of the chunk; that chunk is then
  // waiting in the queue. The 4096 tries bound the loop if that never happens.
  for (int i = 0; i < 4096 && !queued; ++i) {
    Rc rc = client.SendSecure(chunk.data(), chunk.size());
    queued = rc == platform::sock::kWsaEWouldBlock && client.bytesConsumed() == 0;
    // Any code other than success or would-block means the send failed outright.
    ASSERT_TRUE(rc == 0 || rc == platform::sock::kWsaEWouldBlock) << rc;
  }
  ASSERT_TRUE(queued);

  // With linger on, which is the default here, disconnecting is refused while records are still
  // queued.
  EXPECT_EQ(client.SetConnected(false), platform::sock::kWsaEWouldBlock);
  EXPECT_EQ(client.error().text, "Operation would block. (To force disconnection, set Linger FALSE).");
  EXPECT_TRUE(client.IsConnected()) << "the session stays";

  // With linger off, the same call closes at once and reports a single disconnect with code 0.
  ASSERT_EQ(client.SetLinger(false), 0);
  EXPECT_EQ(client.SetConnected(false), 0);
  EXPECT_FALSE(client.socketOpen());
  EXPECT_EQ(client.disconnectedCodes, std::vector<Rc>{0});
  // Lets the server thread go on reading until the closed socket ends its read.
  drain.Open();
}

TEST_F(SslClientScripted, AlteredRecordClosesTheConnectionWith284) {
  ServerTlsContext tls = Context();
  OneShotServer peer([&](int fd) {
    ScriptedTls session(tls.get(), fd);
    if (!session.Handshake()) return;
    session.Write("tampered\n");
    std::string record = session.TakePending();
    record.back() = static_cast<char>(record.back() ^ 1);  // the authentication tag
    WriteAll(fd, record);
    // Keeps the server's end open, so the close must come from the client after the check fails.
    session.ReadRaw(1);
  });

  RecordingSslClient client;
  ASSERT_EQ(client.Connect("localhost", peer.port()), 0) << ::testing::PrintToString(client.events);
  ASSERT_EQ(client.WaitForDisconnected(), 0) << ::testing::PrintToString(client.events);
  const std::string text = "error decrypting data (error 0x8009030f)";
  ASSERT_FALSE(client.errors.empty());
  EXPECT_EQ(client.errors[0], std::make_pair(284, text));
  // Only one disconnect is reported, and it carries the decrypt failure code instead of 0.
  EXPECT_EQ(client.disconnectedCodes, std::vector<Rc>{284}) << "a failure is not a clean end";
  EXPECT_EQ(client.events.back(), "disconnected 284 " + text);
  // No part of the altered record's plaintext reaches the host.
  EXPECT_TRUE(client.receivedBytes.empty());
  EXPECT_EQ(client.errors.size(), 1u) << ::testing::PrintToString(client.errors);
}

}  // namespace
}  // namespace crv::test
