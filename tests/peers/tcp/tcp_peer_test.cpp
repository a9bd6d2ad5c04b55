// The TCP connection against real peers on loopback: socat echoes what it
// gets; scripted one-client peers produce resets and proxy replies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sock.h"
#include "support/net/echo_peer.h"
#include "support/net/one_shot_server.h"
#include "support/net/recording_tcp_client.h"
#include "support/peer_process.h"

namespace crv::test {
namespace {

namespace sock = platform::sock;
using Received = RecordingTcpClient::Received;

class TcpEcho : public ::testing::Test {
 protected:
  void SetUp() override {
    CRV_REQUIRE_PROGRAM(socat, "socat");
    ASSERT_TRUE(echo_.Start()) << echo_.failure();
  }
  EchoPeer echo_;
};

TEST_F(TcpEcho, RawModeBothWaysAndLocalClose) {
  RecordingTcpClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", echo_.port()), 0);
  EXPECT_TRUE(client.IsConnected());
  EXPECT_NE(client.GetLocalPort(), 0);
  EXPECT_EQ(client.GetRemoteHost(), "127.0.0.1");
  EXPECT_EQ(client.Get("SocketHandle"), std::to_string(client.socketHandle()));

  std::string payload("bin\0ary\r\n\xff", 10);
  ASSERT_EQ(client.Send(payload), 0);
  ASSERT_EQ(client.WaitForBytes(payload.size()), 0);
  EXPECT_EQ(client.receivedBytes, payload);
  // Raw mode: every piece is a whole chunk, flagged complete.
  for (const auto& piece : client.received) EXPECT_TRUE(piece.lineComplete);

  EXPECT_EQ(client.Close(0), 0);
  EXPECT_FALSE(client.socketOpen());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.closeCodes, std::vector<Rc>{0});
  EXPECT_EQ(client.Get("SocketHandle"), "-1");
  // Closed: sending is refused.
  EXPECT_EQ(client.SendBytes("x", 1, 0, true), sock::kWsaENotConn);
  EXPECT_EQ(sock::LastError(), sock::kWsaENotConn);
}

TEST_F(TcpEcho, LineModeFramesTheEchoedStream) {
  RecordingTcpClient client;
  ASSERT_EQ(client.SetEOL("\r\n"), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", echo_.port()), 0);
  ASSERT_EQ(client.Send("alpha\r\nbeta\r\nga"), 0);
  ASSERT_EQ(client.WaitForPieces(2), 0);
  client.PumpFor(100);  // the unfinished line stays buffered
  EXPECT_EQ(client.received, (std::vector<Received>{{"alpha", true}, {"beta", true}}));
  ASSERT_EQ(client.Send("mma\r\n\r\n"), 0);
  ASSERT_EQ(client.WaitForPieces(4), 0);
  EXPECT_EQ(client.received[2], (Received{"gamma", true}));
  EXPECT_EQ(client.received[3], (Received{"", true}));
}

TEST_F(TcpEcho, PeerCloseDeliversTheUnfinishedLineAsPartial) {
  // socat's PIPE ends the connection when the client shuts its sending side.
  RecordingTcpClient client;
  ASSERT_EQ(client.SetEOL("\r\n"), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", echo_.port()), 0);
  ASSERT_EQ(client.Send("whole\r\nhalf"), 0);
  ASSERT_EQ(client.WaitForPieces(1), 0);
  ASSERT_EQ(sock::Shutdown(client.socketHandle(), SHUT_WR), 0);
  ASSERT_EQ(client.WaitForClose(), 0);
  EXPECT_EQ(client.events, (std::vector<std::string>{"connect 0", "data whole", "partial half", "close 0"}));
  EXPECT_FALSE(client.socketOpen());
}

TEST_F(TcpEcho, SendAllOfALargeBufferWaitsThroughPartialSends) {
  RecordingTcpClient client;
  // Small buffers make the kernel take the data in many pieces.
  ASSERT_EQ(client.Set("OutBufferSize=4096"), 0);
  ASSERT_EQ(client.Set("InBufferSize=4096"), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", echo_.port()), 0);
  std::string payload(4 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  ASSERT_EQ(client.Send(payload, /*withProgress=*/true), 0);
  ASSERT_EQ(client.WaitForBytes(payload.size(), 30000), 0);
  EXPECT_TRUE(client.receivedBytes == payload) << "echo differs from what was sent";
  // Progress is reported after each wait for room: totals grow and stay short of the whole.
  ASSERT_FALSE(client.progress.empty());
  for (size_t i = 1; i < client.progress.size(); ++i) EXPECT_GE(client.progress[i], client.progress[i - 1]);
  EXPECT_LT(client.progress.back(), payload.size());
  EXPECT_GT(client.writableCount, 0);
}

TEST_F(TcpEcho, SendAllStopsWhenTheProgressHookSaysSo) {
  RecordingTcpClient client;
  ASSERT_EQ(client.Set("OutBufferSize=4096"), 0);
  ASSERT_EQ(client.Set("InBufferSize=4096"), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", echo_.port()), 0);
  client.progressResult = 42;
  EXPECT_EQ(client.Send(std::string(4 << 20, 'p'), /*withProgress=*/true), 42);
  EXPECT_EQ(client.progress.size(), 1u);
}

// Bytes of the socket's send queue the system has not sent yet.
int UnsentBytes(int fd) {
  int n = -1;
  return ioctl(fd, SIOCOUTQNSD, &n) == 0 ? n : -1;
}

TEST(TcpHeldAnswers, AnswerToARawPieceWaitsOnlyForTheRestOfTheReadOrAWait) {
  // A warm-up piece widens the client's raw intake, so the 30-byte burst is
  // read at once and handed over as three pieces of MaxLineLength 10.
  std::string got;
  OneShotServer server([&](int fd) {
    WriteAll(fd, std::string(10, 'w'));
    if (ReadExactly(fd, 1) != "w") return;
    WriteAll(fd, std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c'));
    got = ReadExactly(fd, 2);
  });
  RecordingTcpClient client;
  ASSERT_EQ(client.SetMaxLineLength(10), 0);
  // What is held here is the connection's own doing. With Nagle's algorithm
  // on (the default) the system would also hold the second answer until the
  // first is acknowledged, whatever the connection does.
  ASSERT_EQ(client.SetTcpNoDelay(true), 0);
  int heldAfterFirst = -1, unsentAfterWait = -1, heldAfterSecond = -1;
  client.onData = [&](RecordingTcpClient& c, const RecordingTcpClient::Received& piece) {
    const int fd = c.socketHandle();
    if (piece.bytes[0] == 'w') {
      EXPECT_EQ(c.SendBytes("w", 1, 0, true), 0);
    } else if (piece.bytes[0] == 'a') {
      // Two more pieces of this read follow: the answer may wait for theirs...
      EXPECT_EQ(c.SendBytes("1", 1, 0, true), 0);
      heldAfterFirst = UnsentBytes(fd);
      // ...but not for a handler that waits.
      c.PumpFor(1);
      unsentAfterWait = UnsentBytes(fd);
    } else if (piece.bytes[0] == 'b') {
      EXPECT_EQ(c.SendBytes("2", 1, 0, true), 0);
      heldAfterSecond = UnsentBytes(fd);
    }
    // No answer to the last piece: the end of the read sends what is held.
  };
  ASSERT_EQ(client.Connect("127.0.0.1", server.port()), 0);
  ASSERT_EQ(client.WaitForPieces(4), 0);
  EXPECT_EQ(UnsentBytes(client.socketHandle()), 0);
  server.Join();
  EXPECT_EQ(got, "12");
  EXPECT_EQ(heldAfterFirst, 1);
  EXPECT_EQ(unsentAfterWait, 0);
  EXPECT_EQ(heldAfterSecond, 1);
}

// The same with lines, and with Nagle's algorithm on (the default): answers
// to the lines of one read leave together at the end of the read, instead
// of the second waiting for the peer to acknowledge the first.
TEST(TcpHeldAnswers, AnswersToTheLinesOfOneReadLeaveTogether) {
  std::string got;
  OneShotServer server([&](int fd) {
    WriteAll(fd, "w\r\n");
    if (ReadExactly(fd, 1) != "w") return;
    WriteAll(fd, "a\r\nb\r\nc\r\n");
    got = ReadExactly(fd, 2);
  });
  RecordingTcpClient client;
  ASSERT_EQ(client.SetEOL("\r\n"), 0);
  int heldAfterFirst = -1;
  client.onData = [&](RecordingTcpClient& c, const RecordingTcpClient::Received& piece) {
    if (piece.bytes == "w") {
      EXPECT_EQ(c.SendBytes("w", 1, 0, true), 0);
    } else if (piece.bytes == "a") {
      EXPECT_EQ(c.SendBytes("1", 1, 0, true), 0);
      heldAfterFirst = UnsentBytes(c.socketHandle());
    } else if (piece.bytes == "b") {
      EXPECT_EQ(c.SendBytes("2", 1, 0, true), 0);
    }
  };
  ASSERT_EQ(client.Connect("127.0.0.1", server.port()), 0);
  ASSERT_EQ(client.WaitForPieces(4), 0);
  EXPECT_EQ(client.Get("TcpNoDelay"), "False");
  EXPECT_EQ(heldAfterFirst, 1);
  EXPECT_EQ(UnsentBytes(client.socketHandle()), 0) << "the second answer waits for an acknowledgement";
  server.Join();
  EXPECT_EQ(got, "12");
}

TEST_F(TcpEcho, CloseFromInsideADataHandlerTakesEffectWhenItReturns) {
  RecordingTcpClient client;
  ASSERT_EQ(client.SetEOL("\r\n"), 0);
  bool stillOpenInHandler = false;
  size_t closesInHandler = 1;
  client.onData = [&](RecordingTcpClient& c, const Received& piece) {
    if (piece.bytes != "one") return;
    EXPECT_EQ(c.Close(0), 0);
    stillOpenInHandler = c.socketOpen() && c.IsConnected();
    closesInHandler = c.closeCodes.size();
    // A wait inside the handler (a host's blocking call) must not deliver
    // more data nor close underneath it.
    c.PumpFor(50);
    EXPECT_EQ(c.received.size(), 1u);
  };
  ASSERT_EQ(client.Connect("127.0.0.1", echo_.port()), 0);
  ASSERT_EQ(client.Send("one\r\ntwo\r\n"), 0);
  ASSERT_EQ(client.WaitForClose(), 0);
  EXPECT_TRUE(stillOpenInHandler);
  EXPECT_EQ(closesInHandler, 0u);
  EXPECT_FALSE(client.socketOpen());
  // The close comes after the line being handled; nothing comes after the close.
  ASSERT_GE(client.events.size(), 3u);
  EXPECT_EQ(client.events[1], "data one");
  EXPECT_EQ(client.events.back(), "close 0");
}

TEST_F(TcpEcho, ChangingTheEolWhileConnectedFramesBufferedDataAgain) {
  RecordingTcpClient client;
  ASSERT_EQ(client.SetEOL("\r\n"), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", echo_.port()), 0);
  ASSERT_EQ(client.Send("a;b;c"), 0);
  client.PumpFor(150);
  ASSERT_TRUE(client.received.empty()) << "no CR LF arrived yet";
  ASSERT_EQ(client.SetEOL(";"), 0);
  ASSERT_EQ(client.WaitForPieces(2), 0);
  client.PumpFor(50);
  EXPECT_EQ(client.received, (std::vector<Received>{{"a", true}, {"b", true}}));
  EXPECT_EQ(client.lineBuffer().Unread(), "c");
}

TEST_F(TcpEcho, AcceptDataFalsePausesAndTrueResumes) {
  RecordingTcpClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", echo_.port()), 0);
  ASSERT_EQ(client.SetAcceptData(false), 0);
  ASSERT_EQ(client.Send("held back"), 0);
  client.PumpFor(200);
  EXPECT_TRUE(client.received.empty());
  ASSERT_EQ(client.SetAcceptData(true), 0);
  ASSERT_EQ(client.WaitForBytes(9), 0);
  EXPECT_EQ(client.receivedBytes, "held back");

  // Paused from inside a handler: the rest waits, then follows in order.
  client.received.clear();
  client.receivedBytes.clear();
  ASSERT_EQ(client.SetEOL("\n"), 0);
  client.onData = [](RecordingTcpClient& c, const Received&) { c.SetAcceptData(false); };
  ASSERT_EQ(client.Send("1\n2\n3\n"), 0);
  ASSERT_EQ(client.WaitForPieces(1), 0);
  client.PumpFor(150);
  EXPECT_EQ(client.received.size(), 1u);
  client.onData = nullptr;
  ASSERT_EQ(client.SetAcceptData(true), 0);
  ASSERT_EQ(client.WaitForPieces(3), 0);
  EXPECT_EQ(client.received, (std::vector<Received>{{"1", true}, {"2", true}, {"3", true}}));
}

TEST_F(TcpEcho, AnInterruptFromAHandlerDoesNotStrandBufferedLines) {
  RecordingTcpClient client;
  ASSERT_EQ(client.SetEOL("\n"), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", echo_.port()), 0);
  client.onData = [](RecordingTcpClient& c, const Received& piece) {
    if (piece.bytes == "1") c.Interrupt();
  };
  ASSERT_EQ(client.Send("1\n2\n3\n"), 0);
  // The host's wait ends with the interrupt...
  EXPECT_EQ(client.WaitForPieces(3), kErrWaitEnded);
  EXPECT_EQ(client.error().text, "Interrupted.");
  // ...and the lines after the one being handled still come, with no more
  // bytes from the peer.
  EXPECT_EQ(client.WaitForPieces(3, 3000), 0);
  EXPECT_EQ(client.received, (std::vector<Received>{{"1", true}, {"2", true}, {"3", true}}));
}

TEST_F(TcpEcho, NameResolutionGoesThroughTheResolver) {
  // Names are never looked up for real: a scripted resolver answers.
  class FakeResolver : public sock::Resolver {
   public:
    int Resolve(const std::string& host, int family, std::vector<sock::Address>& out) override {
      asked.push_back(host);
      if (host != "echo.test" || family != AF_INET) return sock::kWsaHostNotFound;
      sock::Address a;
      sock::ParseNumeric("127.0.0.1", AF_INET, a);
      out.push_back(a);
      return 0;
    }
    std::vector<std::string> asked;
  } resolver;
  sock::SetResolverForTesting(&resolver);
  RecordingTcpClient client;
  EXPECT_EQ(client.SetRemoteHost("no.such.host.test"), sock::kWsaHostNotFound);
  EXPECT_EQ(client.GetRemoteHost(), "");
  EXPECT_EQ(client.Connect("echo.test", echo_.port()), 0);
  sock::SetResolverForTesting(nullptr);
  EXPECT_EQ(resolver.asked, (std::vector<std::string>{"no.such.host.test", "echo.test"}));
  EXPECT_EQ(client.GetRemoteHost(), "127.0.0.1");
  ASSERT_EQ(client.Send("via name"), 0);
  ASSERT_EQ(client.WaitForBytes(8), 0);
}

TEST_F(TcpEcho, SecondConnectIsRefusedAndSettingsThatShapeTheSocketAreLocked) {
  RecordingTcpClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", echo_.port()), 0);
  struct Case {
    const char* what;
    std::function<Rc()> call;
    Rc code;
    const char* text;
  };
  const Case cases[] = {
      {"connect", [&] { return client.StartConnect(true); }, 104,
       "Already connected. If you want to reconnect, close the current connection first."},
      {"port", [&] { return client.SetRemotePort(1); }, 100,
       "You cannot change the RemotePort at this time. A connection is in progress."},
      {"host", [&] { return client.SetRemoteHost("127.0.0.2"); }, 101,
       "You cannot change the RemoteHost at this time. A connection is in progress."},
      {"local port", [&] { return client.SetLocalPort(1); }, 106,
       "You cannot change the LocalPort at this time. A connection is in progress."},
      {"line length", [&] { return client.SetMaxLineLength(10); }, 112,
       "You cannot change MaxLineLength at this time. A connection is in progress."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.code) << c.what;
    EXPECT_EQ(client.error().text, c.text) << c.what;
  }
  EXPECT_EQ(client.GetRemotePort(), echo_.port());
  EXPECT_EQ(client.GetRemoteHost(), "127.0.0.1");
  EXPECT_EQ(client.GetMaxLineLength(), 2048);
  // Still usable afterwards.
  ASSERT_EQ(client.Send("ok"), 0);
  EXPECT_EQ(client.WaitForBytes(2), 0);
}

TEST_F(TcpEcho, TrafficIsRecordedBothWays) {
  TempDir dir;
  std::string path = dir.File("session.exp");
  {
    RecordingTcpClient client;
    ASSERT_EQ(client.Set("RecordToFile=" + path), 0);
    ASSERT_EQ(client.Connect("127.0.0.1", echo_.port()), 0);
    ASSERT_EQ(client.Send(std::string("A\0B", 3)), 0);
    ASSERT_EQ(client.WaitForBytes(3), 0);
    client.Close(0);
  }
  // What we sent, the peer's script expects; what we received, it sends.
  EXPECT_EQ(ReadFile(path), "\r\nexpect -exact \"A\\000B\"\r\n\r\nsend -nonewline \"A\\000B\"\r\n");
}

TEST_F(TcpEcho, LocalPortIsBound) {
  RecordingTcpClient client;
  int local = FreeLoopbackPort();
  ASSERT_EQ(client.SetLocalPort(local), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", echo_.port()), 0);
  EXPECT_EQ(client.GetLocalPort(), local);
}

TEST(TcpConnect, RefusedOnAClosedPort) {
  RecordingTcpClient client;
  int port = FreeLoopbackPort();  // nothing listens there
  EXPECT_EQ(client.Connect("127.0.0.1", port), sock::kWsaEConnRefused);
  EXPECT_EQ(client.connectCodes, std::vector<Rc>{sock::kWsaEConnRefused});
  EXPECT_FALSE(client.socketOpen());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.closeCodes.empty());
  // The object can connect again afterwards.
  EXPECT_EQ(client.StartConnect(true), 0);
  EXPECT_TRUE(client.socketOpen());
}

// How the peer sees our close: Linger true closes gracefully (the peer reads
// the end of the stream), false resets the connection.
TEST(TcpConnect, LingerDecidesBetweenGracefulCloseAndReset) {
  for (bool linger : {true, false}) {
    SCOPED_TRACE(linger ? "linger true" : "linger false");
    int endErrno = -1;
    std::string got;
    OneShotServer server([&](int fd) { got = ReadUntilClosed(fd, &endErrno); });
    RecordingTcpClient client;
    ASSERT_EQ(client.Connect("127.0.0.1", server.port()), 0);
    ASSERT_EQ(client.Send("last words"), 0);
    client.PumpFor(50);  // let the bytes leave before the close
    ASSERT_EQ(client.SetLinger(linger), 0);
    ASSERT_EQ(client.Close(0), 0);
    server.Join();
    EXPECT_EQ(got, "last words");
    EXPECT_EQ(endErrno, linger ? 0 : ECONNRESET);
    EXPECT_EQ(client.closeCodes, std::vector<Rc>{0});
  }
}

TEST(TcpConnect, PeerResetIsReportedWithItsError) {
  OneShotServer server([](int fd) {
    ReadExactly(fd, 4);
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);  // the close below resets
  });
  RecordingTcpClient client;
  ASSERT_EQ(client.Connect("127.0.0.1", server.port()), 0);
  ASSERT_EQ(client.Send("ping"), 0);
  server.Join();
  ASSERT_EQ(client.WaitForClose(), 0);
  EXPECT_EQ(client.closeCodes, std::vector<Rc>{sock::kWsaEConnReset});
  EXPECT_TRUE(client.errors.empty()) << "a reset is reported by the close, not as a receive error";
  EXPECT_FALSE(client.socketOpen());
}

TEST(TcpConnect, BufferSizesOtherThan65536AreApplied) {
  struct Case {
    const char* setting;
    sock::Option option;
    int size;
  };
  const Case cases[] = {
      {"InBufferSize", sock::Option::kReceiveBuffer, 8192},
      {"OutBufferSize", sock::Option::kSendBuffer, 8192},
      {"InBufferSize", sock::Option::kReceiveBuffer, 65536},
      {"OutBufferSize", sock::Option::kSendBuffer, 65536},
  };
  // What a socket gets when nobody sets a size.
  auto systemDefault = [](sock::Option option) {
    sock::Socket s = sock::kInvalidSocket;
    int v = 0;
    if (sock::Open(AF_INET, SOCK_STREAM, s) == 0) sock::GetOption(s, option, v);
    sock::Close(s);
    return v;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + "=" + std::to_string(c.size));
    OneShotServer server([](int fd) { ReadUntilClosed(fd); });
    RecordingTcpClient client;
    ASSERT_EQ(client.Set(std::string(c.setting) + "=" + std::to_string(c.size)), 0);
    ASSERT_EQ(client.Connect("127.0.0.1", server.port()), 0);
    int actual = 0;
    ASSERT_EQ(sock::GetOption(client.socketHandle(), c.option, actual), 0);
    if (c.size == 65536) {
      // Left to the system's automatic tuning: either still the default or
      // grown by the kernel, never pinned at what setting it would give. (A
      // receive default of 131072 cannot tell the two apart; the send buffer,
      // which loopback connections grow at once, can.)
      EXPECT_TRUE(actual == systemDefault(c.option) || actual != 2 * c.size) << actual;
    } else {
      EXPECT_EQ(actual, 2 * c.size);  // Linux reports twice the size it was given
    }
    EXPECT_EQ(client.Get(c.setting), std::to_string(c.size));
    client.Close(0);
  }
}

TEST(TcpConnect, OptionsReachTheOpenSocket) {
  OneShotServer server([](int fd) { ReadUntilClosed(fd); });
  RecordingTcpClient client;
  ASSERT_EQ(client.SetKeepAlive(true), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", server.port()), 0);
  int v = -1;
  ASSERT_EQ(sock::GetOption(client.socketHandle(), sock::Option::kKeepAlive, v), 0);
  EXPECT_NE(v, 0);
  ASSERT_EQ(sock::GetOption(client.socketHandle(), sock::Option::kOobInline, v), 0);
  EXPECT_NE(v, 0);
  ASSERT_EQ(client.SetKeepAlive(false), 0);
  ASSERT_EQ(sock::GetOption(client.socketHandle(), sock::Option::kKeepAlive, v), 0);
  EXPECT_EQ(v, 0);
  // Nagle's algorithm is on unless asked otherwise, and the setting says so.
  ASSERT_EQ(sock::GetOption(client.socketHandle(), sock::Option::kNoDelay, v), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(client.Get("TcpNoDelay"), "False");
  for (bool noDelay : {true, false}) {
    ASSERT_EQ(client.Set(std::string("TcpNoDelay=") + (noDelay ? "true" : "false")), 0);
    ASSERT_EQ(sock::GetOption(client.socketHandle(), sock::Option::kNoDelay, v), 0);
    EXPECT_EQ(v != 0, noDelay);
    EXPECT_EQ(client.Get("TcpNoDelay"), noDelay ? "True" : "False");
  }
  client.Close(0);
}

// Bytes that follow a proxy's success reply in the same segment reach the
// protocol layer at once, without waiting for more bytes from the socket.
TEST(TcpConnect, BytesAfterTheProxyReplyAreDelivered) {
  std::string request;
  OneShotServer proxy([&](int fd) {
    request = ReadExactly(fd, 9);  // SOCKS4: 4, 1, port, address, empty user, 0
    std::string reply("\x00\x5a\x00\x00\x00\x00\x00\x00", 8);
    WriteAll(fd, reply + "220 ready\r\n");
    ReadUntilClosed(fd);
  });
  RecordingTcpClient client;
  ASSERT_EQ(client.SetEOL("\r\n"), 0);
  ASSERT_EQ(client.Set("FirewallType=2"), 0);
  ASSERT_EQ(client.Set("FirewallHost=127.0.0.1"), 0);
  ASSERT_EQ(client.Set("FirewallPort=" + std::to_string(proxy.port())), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", 2525), 0);
  ASSERT_EQ(client.WaitForPieces(1), 0);
  EXPECT_EQ(client.received, (std::vector<Received>{{"220 ready", true}}));
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.GetRemoteHost(), "127.0.0.1");
  client.Close(0);
  proxy.Join();
  EXPECT_EQ(request, std::string("\x04\x01\x09\xdd\x7f\x00\x00\x01\x00", 9));
}

// A peer that writes a large block at once: raw delivery reads it in few
// reads, but no piece handed up is longer than MaxLineLength, whatever it is.
TEST(TcpConnect, RawPiecesNeverExceedMaxLineLength) {
  std::string payload(300 * 1024, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
  for (int maxLine : {10, 2048, 65536}) {
    SCOPED_TRACE("MaxLineLength " + std::to_string(maxLine));
    OneShotServer peer([&](int fd) {
      WriteAll(fd, payload);
      ReadUntilClosed(fd);
    });
    RecordingTcpClient client;
    ASSERT_EQ(client.SetMaxLineLength(maxLine), 0);
    ASSERT_EQ(client.Connect("127.0.0.1", peer.port()), 0);
    ASSERT_EQ(client.WaitForBytes(payload.size(), 30000), 0);
    EXPECT_TRUE(client.receivedBytes == payload) << "the bytes differ from what the peer sent";
    size_t longest = 0;
    for (const auto& piece : client.received) {
      longest = std::max(longest, piece.bytes.size());
      EXPECT_TRUE(piece.lineComplete);
    }
    EXPECT_LE(longest, static_cast<size_t>(maxLine));
    // The reads were larger than the pieces where the pieces are small.
    if (maxLine < 65536) {
      EXPECT_GT(client.lineBuffer().blockSize(), static_cast<uint32_t>(maxLine));
    }
    client.Close(0);
    peer.Join();
  }
}

// A peer that sends far more than one read notification takes, and closes:
// the close notification comes while most of it is still in the socket. The
// close reads the rest, and no line is cut where one of its reads ended.
TEST(TcpConnect, LinesSentBeforeThePeersCloseArriveWhole) {
  std::string lines;
  constexpr int kLines = 20000;
  for (int i = 0; i < kLines; ++i) lines += "line " + std::to_string(100000 + i) + " of the stream\r\n";
  ASSERT_GT(lines.size(), 2 * net::TcpClient::kReadBudget);
  OneShotServer peer([&](int fd) { WriteAll(fd, lines); });
  RecordingTcpClient client;
  // Room for all of it, so the peer has sent everything and closed before the client reads.
  ASSERT_EQ(client.Set("InBufferSize=4194304"), 0);
  ASSERT_EQ(client.SetEOL("\r\n"), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", peer.port()), 0);
  peer.Join();
  ASSERT_EQ(client.WaitForClose(), 0);
  ASSERT_EQ(client.received.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    const Received& piece = client.received[static_cast<size_t>(i)];
    ASSERT_EQ(piece, (Received{"line " + std::to_string(100000 + i) + " of the stream", true})) << "line " << i;
  }
}

// The connection's life as its state tells it, seen from the handlers: a
// close asked for inside a handler, and the peer's close arriving while a
// handler waits, both wait for the handler; the end is reported once, while
// the socket is still open but no longer counts as connected.
TEST(TcpConnect, LifeCycleStatesSeenFromTheHandlers) {
  using State = net::ConnectionState;
  for (bool peerCloses : {false, true}) {
    SCOPED_TRACE(peerCloses ? "the peer closes during the handler" : "the handler closes");
    OneShotServer peer([&](int fd) {
      WriteAll(fd, "one\r\n");
      if (!peerCloses) ReadUntilClosed(fd);
    });
    RecordingTcpClient client;
    ASSERT_EQ(client.SetEOL("\r\n"), 0);
    EXPECT_EQ(client.state(), State::kClosed);
    std::vector<State> seen;
    client.onConnect = [&](RecordingTcpClient& c, Rc) { seen.push_back(c.state()); };
    client.onData = [&](RecordingTcpClient& c, const Received&) {
      if (peerCloses) {
        // The close notification is handled by this wait and waits in turn.
        c.WaitUntil([&] { return c.state() != State::kConnected; }, 5000);
      } else {
        EXPECT_EQ(c.Close(0), 0);
      }
      seen.push_back(c.state());
      EXPECT_TRUE(c.connected());
      EXPECT_TRUE(c.closeCodes.empty());
    };
    client.onClose = [&](RecordingTcpClient& c, Rc) {
      seen.push_back(c.state());
      EXPECT_FALSE(c.connected());
      EXPECT_TRUE(c.socketOpen());
      EXPECT_EQ(c.Close(0), 0);  // part of the close that runs
    };
    ASSERT_EQ(client.SetRemoteHost("127.0.0.1"), 0);
    ASSERT_EQ(client.SetRemotePort(peer.port()), 0);
    ASSERT_EQ(client.StartConnect(true), 0);
    EXPECT_EQ(client.state(), State::kConnecting);
    ASSERT_EQ(client.WaitForClose(), 0);
    EXPECT_EQ(client.state(), State::kClosed);
    EXPECT_EQ(client.closeCodes.size(), 1u);
    const State requested = peerCloses ? State::kPeerCloseRequested : State::kCloseRequested;
    EXPECT_EQ(seen, (std::vector<State>{State::kConnected, requested, State::kEnding}));
    peer.Join();
  }
}

// A close asked for from a handler while a widened buffer still holds many
// pieces: every byte is delivered once and in order, then the close, and
// nothing after it.
TEST(TcpConnect, CloseFromAHandlerWithMoreRawPiecesBuffered) {
  std::string payload(20000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  OneShotServer peer([&](int fd) {
    WriteAll(fd, payload);
    ReadUntilClosed(fd);
  });
  RecordingTcpClient client;
  ASSERT_EQ(client.SetMaxLineLength(1000), 0);
  int closesAsked = 0;
  client.onData = [&](RecordingTcpClient& c, const Received&) {
    if (closesAsked++ == 0) {
      EXPECT_EQ(c.Close(0), 0);
    }
    EXPECT_TRUE(c.closeCodes.empty()) << "data after the close";
  };
  ASSERT_EQ(client.Connect("127.0.0.1", peer.port()), 0);
  ASSERT_EQ(client.WaitForClose(), 0);
  EXPECT_EQ(client.receivedBytes, payload);
  for (const auto& piece : client.received) EXPECT_LE(piece.bytes.size(), 1000u);
  EXPECT_EQ(client.events.back(), "close 0");
  EXPECT_FALSE(client.socketOpen());
  peer.Join();
}

// The read that finds the socket empty ends the receive routine; bytes that
// arrive after it, while the handler still runs, come with the next
// notification without any further traffic.
TEST(TcpConnect, BytesArrivingAfterAShortReadAreDelivered) {
  OneShotServer peer([&](int fd) {
    WriteAll(fd, "first\n");
    ReadExactly(fd, 2);  // "go", sent from the client's handler
    WriteAll(fd, "second\n");
    ReadUntilClosed(fd);
  });
  RecordingTcpClient client;
  ASSERT_EQ(client.SetEOL("\n"), 0);
  client.onData = [](RecordingTcpClient& c, const Received& piece) {
    if (piece.bytes != "first") return;
    size_t sent = 0;
    EXPECT_EQ(sock::Send(c.socketHandle(), "go", 2, sent), 0);
    // The peer answers while this handler still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  ASSERT_EQ(client.Connect("127.0.0.1", peer.port()), 0);
  ASSERT_EQ(client.WaitForPieces(2), 0);
  EXPECT_EQ(client.received, (std::vector<Received>{{"first", true}, {"second", true}}));
  client.Close(0);
  peer.Join();
}

TEST(TcpConnect, Ipv6Loopback) {
  if (!Ipv6LoopbackAvailable()) GTEST_SKIP() << "SKIPPED LOUDLY: no IPv6 loopback on this machine";
  CRV_REQUIRE_PROGRAM(socat, "socat");
  EchoPeer echo;
  ASSERT_TRUE(echo.Start(/*ipv6=*/true)) << echo.failure();
  RecordingTcpClient client;
  ASSERT_EQ(client.Set("UseIPv6=true"), 0);
  ASSERT_EQ(client.Connect("::1", echo.port()), 0);
  EXPECT_EQ(client.GetRemoteHost(), "::1");
  ASSERT_EQ(client.Send("six"), 0);
  ASSERT_EQ(client.WaitForBytes(3), 0);
  EXPECT_EQ(client.receivedBytes, "six");
  sock::Address local;
  ASSERT_EQ(sock::LocalAddress(client.socketHandle(), local), 0);
  EXPECT_EQ(local.family(), AF_INET6);
}

}  // namespace
}  // namespace crv::test
