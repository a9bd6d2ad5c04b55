// The TCP client component end to end, through its exported C functions only,
// against real peers on loopback: a socat echo, openssl s_server, a python3
// start-TLS peer, and scripted one-client peers for exact byte shapes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipport_host.h"
#include "ipport_peers.h"
#include "support/net/one_shot_server.h"
#include "support/peer_process.h"

namespace crv::test {
namespace {

constexpr int kTimeoutWait = 301;

#define START_PEER(peer)                              \
  do {                                                \
    std::string failure;                              \
    ASSERT_TRUE((peer).Start(failure)) << failure;    \
  } while (0)

std::vector<std::pair<std::string, intptr_t>> DataInEvents(const IPPortHost& host) {
  std::vector<std::pair<std::string, intptr_t>> out;
  for (const auto& e : host.EventsOf(IPPORTS_EVENT_DATAIN)) out.emplace_back(e.texts[0], e.numbers[0]);
  return out;
}

bool Has(const IPPortHost& host, int id) { return !host.EventsOf(id).empty(); }

// --- plain TCP -----------------------------------------------------------------------------

TEST(IPPortPlain, BlockingLinesComeBackOneAtATimeInOrder) {
  CRV_REQUIRE_PROGRAM(socat, "socat");
  EchoServer echo;
  START_PEER(echo);
  IPPortHost host;
  UsePlain(host, 5);
  ASSERT_EQ(host.SetInt(IPPORTS_PROP_SINGLELINEMODE, 1), 0);
  ASSERT_EQ(host.Connect("127.0.0.1", echo.port()), 0) << host.LastError();
  EXPECT_EQ(host.GetInt(IPPORTS_PROP_CONNECTED), 1);
  auto connected = host.EventsOf(IPPORTS_EVENT_CONNECTED);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].numbers[0], 0);
  EXPECT_EQ(connected[0].texts[0], "OK");

  // Three lines in one send: each GetLine returns exactly the next one.
  ASSERT_EQ(host.SendLine("one\r\ntwo\nthree"), 0) << host.LastError();
  for (const char* expected : {"one", "two", "three"}) {
    std::string line;
    ASSERT_EQ(host.GetLine(line), 0) << host.LastError();
    EXPECT_EQ(line, expected);
  }
  ASSERT_EQ(host.SendLine("again"), 0);
  std::string line;
  ASSERT_EQ(host.GetLine(line), 0) << host.LastError();
  EXPECT_EQ(line, "again");

  ASSERT_EQ(host.Disconnect(), 0) << host.LastError();
  EXPECT_EQ(host.GetInt(IPPORTS_PROP_CONNECTED), 0);
  EXPECT_TRUE(Has(host, IPPORTS_EVENT_DISCONNECTED));
}

TEST(IPPortPlain, AsynchronousConnectSendAndReceiveThroughEvents) {
  CRV_REQUIRE_PROGRAM(socat, "socat");
  EchoServer echo;
  START_PEER(echo);
  IPPortHost host;
  UsePlain(host, 0);
  ASSERT_EQ(host.SetBytes(IPPORTS_PROP_EOL, "\n"), 0);
  ASSERT_EQ(host.Connect("127.0.0.1", echo.port()), 0) << host.LastError();
  ASSERT_TRUE(host.PumpUntil([&] { return Has(host, IPPORTS_EVENT_CONNECTED); }));
  EXPECT_EQ(host.EventsOf(IPPORTS_EVENT_CONNECTED)[0].numbers[0], 0);
  EXPECT_TRUE(host.PumpUntil([&] { return Has(host, IPPORTS_EVENT_READYTOSEND); }));

  ASSERT_EQ(host.Send("abc\nde\n"), 0) << host.LastError();
  EXPECT_EQ(host.GetInt(IPPORTS_PROP_BYTESSENT), 7);
  ASSERT_TRUE(host.PumpUntil([&] { return DataInEvents(host).size() >= 2; }));
  using Chunks = std::vector<std::pair<std::string, intptr_t>>;
  EXPECT_EQ(DataInEvents(host), (Chunks{{"abc", 1}, {"de", 1}}));

  // Connected = false disconnects; the property follows the connection.
  ASSERT_EQ(host.SetInt(IPPORTS_PROP_CONNECTED, 0), 0);
  ASSERT_TRUE(host.PumpUntil([&] { return host.GetInt(IPPORTS_PROP_CONNECTED) == 0; }));
}

// Asynchronous sending: a send the socket takes only part of answers 10035;
// the host sends the rest after ReadyToSend.
TEST(IPPortPlain, AsynchronousPartialSendContinuesAfterReadyToSend) {
  std::string data(16 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  std::atomic<bool> startReading{false};
  std::string received;
  OneShotServer peer([&](int fd) {
    while (!startReading) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    received = ReadExactly(fd, data.size());
  });
  IPPortHost host;
  UsePlain(host, 0);
  ASSERT_EQ(host.Connect("127.0.0.1", peer.port()), 0) << host.LastError();
  ASSERT_TRUE(host.PumpUntil([&] { return Has(host, IPPORTS_EVENT_CONNECTED); }));

  ASSERT_EQ(host.Send(data), 10035);
  EXPECT_EQ(host.LastError(), "[10035] Operation would block");
  size_t sent = static_cast<size_t>(host.GetInt(IPPORTS_PROP_BYTESSENT));
  ASSERT_GT(sent, 0u);
  ASSERT_LT(sent, data.size());
  startReading = true;
  while (sent < data.size()) {
    host.ClearEvents();
    ASSERT_TRUE(host.PumpUntil([&] { return Has(host, IPPORTS_EVENT_READYTOSEND); })) << "no ReadyToSend at " << sent;
    int rc = host.Send(data.substr(sent));
    ASSERT_TRUE(rc == 0 || rc == 10035) << rc << " " << host.LastError();
    sent += static_cast<size_t>(host.GetInt(IPPORTS_PROP_BYTESSENT));
  }
  peer.Join();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
  host.Disconnect();
}

// How received bytes are cut into DataIn events, with the peer's exact bytes.
struct FramingCase {
  const char* name;
  std::string eol;
  std::string peerSends;  // then the peer closes
  std::vector<std::pair<std::string, intptr_t>> expected;
};

class IPPortFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(IPPortFraming, DataInFollowsTheEndOfLine) {
  const FramingCase& c = GetParam();
  OneShotServer peer([&](int fd) {
    WriteAll(fd, c.peerSends);
    shutdown(fd, SHUT_WR);
    ReadUntilClosed(fd);
  });
  IPPortHost host;
  UsePlain(host, 0);
  ASSERT_EQ(host.SetBytes(IPPORTS_PROP_EOL, c.eol), 0);
  ASSERT_EQ(host.Connect("127.0.0.1", peer.port()), 0) << host.LastError();
  ASSERT_TRUE(host.PumpUntil([&] { return Has(host, IPPORTS_EVENT_DISCONNECTED); }));
  EXPECT_EQ(DataInEvents(host), c.expected);
  // Nothing is delivered after the connection has ended.
  EXPECT_EQ(host.events().back().id, IPPORTS_EVENT_DISCONNECTED);
  host.Disconnect();
  peer.Join();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IPPortFraming,
    ::testing::Values(
        FramingCase{"RawChunkEndsWithEolTrue", "", "xyz", {{"xyz", 1}}},
        FramingCase{"LfSplitsAndTheRestComesAtClose", "\n", "a\nb", {{"a", 1}, {"b", 0}}},
        FramingCase{"CrLfTerminator", "\r\n", "first\r\nsecond\r\n", {{"first", 1}, {"second", 1}}},
        FramingCase{"MultiByteTerminatorNotSplitByItsPrefix", "END", "aEbENDc", {{"aEb", 1}, {"c", 0}}}),
    [](const auto& param) { return std::string(param.param.name); });

// --- blocking lines and their failures ---------------------------------------------------------

TEST(IPPortGetLine, TimesOutAgainstASilentPeer) {
  OneShotServer peer([](int fd) { ReadUntilClosed(fd); });
  IPPortHost host;
  UsePlain(host, 1);
  ASSERT_EQ(host.Connect("127.0.0.1", peer.port()), 0) << host.LastError();
  auto start = std::chrono::steady_clock::now();
  std::string line;
  EXPECT_EQ(host.GetLine(line), kTimeoutWait);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(host.LastError(), "Timeout.");
  EXPECT_EQ(host.LastErrorCode(), kTimeoutWait);
  // It waited for the timeout rather than failing at once.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  host.Disconnect();
  peer.Join();
}

TEST(IPPortGetLine, RefusedWithoutTimeoutAndWithoutConnection) {
  IPPortHost host;
  UsePlain(host, 0);
  std::string line;
  EXPECT_EQ(host.GetLine(line), kTimeoutWait);
  EXPECT_EQ(host.LastError(), "GetLine requires a positive Timeout value.");
  host.SetInt(IPPORTS_PROP_TIMEOUT, 1);
  EXPECT_EQ(host.GetLine(line), kTimeoutWait);
  EXPECT_EQ(host.LastError(), "Disconnected.");
}

TEST(IPPortGetLine, ServerClosingAfterTheLineStillGivesTheLineThenDisconnected) {
  OneShotServer peer([](int fd) { WriteAll(fd, "last words\r\n"); });
  IPPortHost host;
  UsePlain(host, 5);
  ASSERT_EQ(host.SetInt(IPPORTS_PROP_SINGLELINEMODE, 1), 0);
  ASSERT_EQ(host.Connect("127.0.0.1", peer.port()), 0) << host.LastError();
  peer.Join();
  std::string line;
  ASSERT_EQ(host.GetLine(line), 0) << host.LastError();
  EXPECT_EQ(line, "last words");
  EXPECT_EQ(host.GetLine(line), kTimeoutWait);
  EXPECT_EQ(host.LastError(), "Disconnected.");
}

// A blocking host that never reads lines: the line gathered for GetLine is
// emptied once it passes 20 times MaxLineLength, so a waiting GetLine
// returns only the tail of an endless line instead of growing without bound.
TEST(IPPortGetLine, GatheredLineIsEmptiedPastTwentyLineLengths) {
  constexpr size_t kLineLength = 64;
  std::string longLine;
  for (size_t i = 0; i < 25 * kLineLength; ++i) longLine += static_cast<char>('a' + (i / kLineLength) % 26);
  OneShotServer peer([&](int fd) {
    ReadExactly(fd, 4);  // "go\r\n"
    WriteAll(fd, longLine + "\r\n");
    ReadUntilClosed(fd);
  });
  IPPortHost host;
  UsePlain(host, 5);
  ASSERT_EQ(host.Config("MaxLineLength=" + std::to_string(kLineLength)), 0) << host.LastError();
  ASSERT_EQ(host.SetInt(IPPORTS_PROP_SINGLELINEMODE, 1), 0);
  ASSERT_EQ(host.Connect("127.0.0.1", peer.port()), 0) << host.LastError();
  ASSERT_EQ(host.SendLine("go"), 0);
  std::string line;
  ASSERT_EQ(host.GetLine(line), 0) << host.LastError();
  EXPECT_FALSE(line.empty());
  EXPECT_LE(line.size(), 20 * kLineLength);
  EXPECT_EQ(longLine.substr(longLine.size() - line.size()), line) << "not the tail of the line";
  host.Disconnect();
  peer.Join();
}

// Sends bytes without a line break, as fast as the client takes them, until
// the client goes away or `limit` passes.
void Flood(int fd, std::chrono::seconds limit) {
  timeval tick{0, 200 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  const std::string chunk(64 * 1024, 'x');
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
  }
}

// A peer that keeps the socket full must not keep the deadline from ending
// the wait: with "AbsoluteTimeout" the traffic does not push it forward, so
// GetLine gives up after its 2 s, give or take one turn of reading.
TEST(IPPortGetLine, DeadlineHoldsAgainstAPeerThatNeverStopsSending) {
  OneShotServer peer([](int fd) { Flood(fd, std::chrono::seconds(20)); });
  IPPortHost host;
  host.recordIf = [](int id) { return id != IPPORTS_EVENT_DATAIN; };
  size_t received = 0;
  // A host that spends a little time on every piece: the peer stays ahead
  // of it, so the socket never runs empty.
  host.onEvent = [&](int id, void**, int* lengths) {
    if (id != IPPORTS_EVENT_DATAIN) return;
    received += static_cast<size_t>(lengths[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  UsePlain(host, 2);
  ASSERT_EQ(host.Config("AbsoluteTimeout=true"), 0);
  // Room for megabytes in the socket: the peer refills it long before it
  // runs empty, whatever the reading side's window updates do.
  ASSERT_EQ(host.Config("InBufferSize=4194304"), 0);
  ASSERT_EQ(host.Connect("127.0.0.1", peer.port()), 0) << host.LastError();
  auto start = std::chrono::steady_clock::now();
  std::string line;
  EXPECT_EQ(host.GetLine(line), kTimeoutWait);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(host.LastError(), "Timeout.");
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(4)) << "the flood held the wait past its deadline";
  // The bytes were read all along, not left waiting in the socket.
  EXPECT_GT(received, size_t{256} << 10);
  host.Disconnect();
  peer.Join();
}

// --- socket options ------------------------------------------------------------------------------

int NoDelayOf(intptr_t socket) {
  int value = -1;
  socklen_t length = sizeof value;
  if (getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) return -1;
  return value != 0 ? 1 : 0;
}

// "TcpNoDelay" tells what the socket does: Nagle's algorithm stays on unless
// the host turns it off, on the open connection or for the next one.
TEST(IPPortSettings, TcpNoDelayIsWhatTheSocketDoes) {
  OneShotServer peer([](int fd) { ReadUntilClosed(fd); });
  IPPortHost host;
  UsePlain(host, 5);
  ASSERT_EQ(host.Connect("127.0.0.1", peer.port()), 0) << host.LastError();
  std::string value, handle;
  ASSERT_EQ(host.Config("SocketHandle", &handle), 0);
  ASSERT_EQ(host.Config("TcpNoDelay", &value), 0);
  EXPECT_EQ(value, "False");
  EXPECT_EQ(NoDelayOf(std::stoi(handle)), 0);

  ASSERT_EQ(host.Config("TcpNoDelay=True"), 0) << host.LastError();
  ASSERT_EQ(host.Config("TcpNoDelay", &value), 0);
  EXPECT_EQ(value, "True");
  EXPECT_EQ(NoDelayOf(std::stoi(handle)), 1);
  host.Disconnect();
  peer.Join();

  // Set before connecting, it reaches the new socket.
  OneShotServer next([](int fd) { ReadUntilClosed(fd); });
  ASSERT_EQ(host.Connect("127.0.0.1", next.port()), 0) << host.LastError();
  ASSERT_EQ(host.Config("SocketHandle", &handle), 0);
  EXPECT_EQ(NoDelayOf(std::stoi(handle)), 1);
  host.Disconnect();
  next.Join();
}

// --- sending files -----------------------------------------------------------------------------

// The sent pieces in a traffic recording ("expect -exact" lines).
std::vector<std::string> SentPieces(const std::string& recording) {
  std::vector<std::string> pieces;
  const std::string head = "expect -exact \"";
  size_t pos = 0;
  while ((pos = recording.find(head, pos)) != std::string::npos) {
    pos += head.size();
    size_t end = recording.find("\"\r\n", pos);
    pieces.push_back(recording.substr(pos, end - pos));
    pos = end;
  }
  return pieces;
}

TEST(IPPortSendFile, SendsTheFileInChunksOf16384AndCountsIt) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 40000; ++i) content += static_cast<char>('A' + i % 26);
  std::string path = dir.Write("payload.txt", content);
  std::string received;
  OneShotServer peer([&](int fd) { received = ReadExactly(fd, content.size()); });

  IPPortHost host;
  UsePlain(host, 5);
  // A send buffer that takes a whole chunk at once, so each chunk is one send call.
  ASSERT_EQ(host.Config("OutBufferSize=262144"), 0) << host.LastError();
  ASSERT_EQ(host.Config("RecordToFile=" + dir.File("traffic.exp")), 0) << host.LastError();
  ASSERT_EQ(host.Connect("127.0.0.1", peer.port()), 0) << host.LastError();
  ASSERT_EQ(host.SendFile(path), 0) << host.LastError();
  EXPECT_EQ(host.GetInt(IPPORTS_PROP_BYTESSENT), 40000);
  peer.Join();
  EXPECT_EQ(received, content);

  std::vector<size_t> sizes;
  for (const auto& piece : SentPieces(ReadFile(dir.File("traffic.exp")))) sizes.push_back(piece.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 7232}));

  // The next send counts itself again.
  host.Send("xy");
  EXPECT_EQ(host.GetInt(IPPORTS_PROP_BYTESSENT), 2);
  host.Disconnect();
}

// --- refusals: codes and texts -------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  int timeout;
  int (*act)(IPPortHost&);
  int code;
  const char* text;  // nullptr: not checked (the error state is left alone)
};

class IPPortRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(IPPortRefusals, CodeAndText) {
  const RefusalCase& c = GetParam();
  IPPortHost host;
  UsePlain(host, c.timeout);
  EXPECT_EQ(c.act(host), c.code);
  if (c.text != nullptr) {
    EXPECT_EQ(host.LastError(), c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IPPortRefusals,
    ::testing::Values(
        RefusalCase{"WritingBytesSent", 1, [](IPPortHost& h) { return h.SetInt(IPPORTS_PROP_BYTESSENT, 5); }, -1,
                    nullptr},
        RefusalCase{"WritingSSLServerCert", 1, [](IPPortHost& h) { return h.SetBytes(IPPORTS_PROP_SSLSERVERCERT, "x"); },
                    -1, nullptr},
        RefusalCase{"Method8DoesNothing", 1, [](IPPortHost& h) { return h.Call(8); }, 0, ""},
        RefusalCase{"Method12DoesNothing", 1, [](IPPortHost& h) { return h.Call(12); }, 0, ""},
        RefusalCase{"SendFileWithoutName", 1, [](IPPortHost& h) { return h.SendFile(""); }, 3,
                    "You must provide the name of a file to send."},
        RefusalCase{"SendFileWithoutTimeout", 0, [](IPPortHost& h) { return h.SendFile("/etc/hostname"); }, 702,
                    "This operation cannot be performed in a non-blocking manner."},
        RefusalCase{"SendFileMissing", 1, [](IPPortHost& h) { return h.SendFile("/nonexistent/file"); }, 2,
                    "Cannot open file for reading."},
        RefusalCase{"SendWhileClosed", 1, [](IPPortHost& h) { return h.Send("x"); }, 10057, nullptr},
        RefusalCase{"ConnectWithoutPort", 1, [](IPPortHost& h) { return h.Connect("127.0.0.1", 0); }, 116, nullptr}),
    [](const auto& param) { return std::string(param.param.name); });

// Runs `body` on a new thread (a thread whose message loop does not exist
// yet) while no new descriptor can be made. `allow(n)` lets n more be made,
// allow(-1) restores the old limit. Returns what `body` returns.
int WithoutDescriptors(const std::function<int(const std::function<void(int)>& allow)>& body) {
  int result = -1;
  std::thread([&] {
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    int lowestFree = dup(0);
    close(lowestFree);
    auto allow = [&](int more) {
      rlimit r = old;
      if (more >= 0) r.rlim_cur = static_cast<rlim_t>(lowestFree + more);
      setrlimit(RLIMIT_NOFILE, &r);
    };
    allow(0);
    result = body(allow);
  }).join();
  return result;
}

int ConnectWithoutDescriptors() {
  {
    // The same calls once with descriptors to spare, on another thread: a
    // sanitizer's first check of an object's dynamic type needs descriptors.
    OneShotServer warmUp([](int fd) { ReadUntilClosed(fd); });
    std::thread([&] {
      IPPortHost host;
      UsePlain(host, 5);
      host.Connect("127.0.0.1", warmUp.port());
      host.Disconnect();
    }).join();
    warmUp.Join();
  }
  OneShotServer peer([](int fd) { ReadUntilClosed(fd); });
  int failures = WithoutDescriptors([&](const std::function<void(int)>& allow) {
    int failed = 0;
    IPPortHost host;
    UsePlain(host, 5);
    // Room for a socket, not for the loop's two descriptors.
    allow(1);
    int rc = host.Connect("127.0.0.1", peer.port());
    if (rc != 10024 || host.LastError() != "[10024] Too many open files") {
      std::fprintf(stderr, "connect without the message loop: [%d] %s\n", rc, host.LastError().c_str());
      ++failed;
    }
    allow(-1);
    rc = host.Connect("127.0.0.1", peer.port());
    if (rc != 0 || host.GetInt(IPPORTS_PROP_CONNECTED) != 1) {
      std::fprintf(stderr, "connect once descriptors are free: [%d] %s\n", rc, host.LastError().c_str());
      ++failed;
    }
    host.Disconnect();
    return failed;
  });
  peer.Join();
  return failures;
}

// The thread's message loop cannot be set up while no descriptor is left. The
// object made then has no notification handle, and Connect says why (even
// when a socket could be had) instead of waiting for a notification that
// cannot come; once descriptors are free again, the next Connect makes the
// handle and connects.
TEST(IPPortRefusals, NoDescriptorLeftForTheMessageLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ConnectWithoutDescriptors()), ::testing::ExitedWithCode(0), "");
}

TEST(IPPortRefusals, ConnectionRefusedReportsTheSocketError) {
  IPPortHost host;
  UsePlain(host, 5);
  int port = FreeLoopbackPort();
  EXPECT_EQ(host.Connect("127.0.0.1", port), 10061);
  EXPECT_EQ(host.LastError(), "[10061] Connection refused");
  auto connected = host.EventsOf(IPPORTS_EVENT_CONNECTED);
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].numbers[0], 10061);
}

// --- properties and settings through every layer ------------------------------------------------

TEST(IPPortSettings, EachLayerAnswersItsOwnSettingsAndProperties) {
  IPPortHost host;
  struct Read {
    const char* request;
    const char* answer;
  };
  // Defaults of the command layer, the TLS layer, the connection and the root.
  for (const Read& r : {Read{"UseExtendedDST", "True"}, Read{"SSLEnabledProtocols", "255"},
                        Read{"MaxLineLength", "2048"}, Read{"SelectWaitMillis", "20"}}) {
    std::string answer;
    EXPECT_EQ(host.Config(r.request, &answer), 0) << r.request;
    EXPECT_EQ(answer, r.answer) << r.request;
  }
  ASSERT_EQ(host.Config("usEEXTendedDST=no"), 0);
  std::string answer;
  host.Config("UseExtendedDST", &answer);
  EXPECT_EQ(answer, "False");
  EXPECT_EQ(host.Config("NoSuchSetting=1"), -1);
  EXPECT_EQ(host.LastError(), "Unknown config setting.");

  // Defaults of the properties.
  EXPECT_EQ(host.GetInt(IPPORTS_PROP_ACCEPTDATA), 1);
  EXPECT_EQ(host.GetInt(IPPORTS_PROP_LINGER), 1);
  EXPECT_EQ(host.GetInt(IPPORTS_PROP_SSLSTARTMODE), 0);
  EXPECT_EQ(host.GetBytes(IPPORTS_PROP_SSLCERTSTORE), "MY");
  EXPECT_EQ(host.GetBytes(IPPORTS_PROP_EOL), "");
  // A firewall type brings its port; the remote host reads back resolved.
  ASSERT_EQ(host.SetInt(IPPORTS_PROP_FIREWALLTYPE, 2), 0);
  EXPECT_EQ(host.GetInt(IPPORTS_PROP_FIREWALLPORT), 1080);
  ASSERT_EQ(host.SetInt(IPPORTS_PROP_FIREWALLTYPE, 0), 0);
  ASSERT_EQ(host.SetText(IPPORTS_PROP_REMOTEHOST, "localhost"), 0) << host.LastError();
  EXPECT_EQ(host.GetText(IPPORTS_PROP_REMOTEHOST), "127.0.0.1");
  ASSERT_EQ(host.SetBytes(IPPORTS_PROP_EOL, "\r\n"), 0);
  EXPECT_EQ(host.GetBytes(IPPORTS_PROP_EOL), "\r\n");
}

// --- re-entrancy ------------------------------------------------------------------------------------

TEST(IPPortEvents, DisconnectFromInsideDataInEndsTheConnectionCleanly) {
  CRV_REQUIRE_PROGRAM(socat, "socat");
  OneShotServer peer([](int fd) {
    WriteAll(fd, "one\ntwo\nthree\n");
    ReadUntilClosed(fd);
  });
  IPPortHost host;
  UsePlain(host, 0);
  ASSERT_EQ(host.SetBytes(IPPORTS_PROP_EOL, "\n"), 0);
  host.onEvent = [&](int id, void**, int*) {
    if (id == IPPORTS_EVENT_DATAIN) {
      EXPECT_EQ(IPPortS_Do(host.obj(), IPPORTS_METHOD_DISCONNECT, 0, nullptr, nullptr), 0);
    }
  };
  ASSERT_EQ(host.Connect("127.0.0.1", peer.port()), 0);
  ASSERT_TRUE(host.PumpUntil([&] { return Has(host, IPPORTS_EVENT_DISCONNECTED); }));
  for (int i = 0; i < 10; ++i) host.DoEvents();
  host.onEvent = nullptr;
  EXPECT_EQ(host.GetInt(IPPORTS_PROP_CONNECTED), 0);
  ASSERT_FALSE(DataInEvents(host).empty());
  EXPECT_EQ(DataInEvents(host)[0].first, "one");
  EXPECT_EQ(host.EventsOf(IPPORTS_EVENT_DISCONNECTED).size(), 1u);
  peer.Join();

  // The object is fit for the next connection.
  EchoServer echo;
  START_PEER(echo);
  host.ClearEvents();
  host.SetInt(IPPORTS_PROP_TIMEOUT, 5);
  ASSERT_EQ(host.SetInt(IPPORTS_PROP_SINGLELINEMODE, 1), 0);
  ASSERT_EQ(host.Connect("127.0.0.1", echo.port()), 0) << host.LastError();
  ASSERT_EQ(host.SendLine("still here"), 0);
  std::string line;
  ASSERT_EQ(host.GetLine(line), 0) << host.LastError();
  EXPECT_EQ(line, "still here");
}

// --- TLS ----------------------------------------------------------------------------------------------

struct TlsCase {
  const char* name;
  int timeout;
  int accept;      // what the host answers in SSLServerAuthentication
  int connectCode;  // what a blocking Connect returns
};

class IPPortTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(IPPortTls, ImplicitTlsWithTheReversingServer) {
  CRV_REQUIRE_PROGRAM(openssl, "openssl");
  const TlsCase& c = GetParam();
  ReverseServer server;
  START_PEER(server);
  IPPortHost host;
  host.acceptServerCert = c.accept;
  host.SetInt(IPPORTS_PROP_TIMEOUT, c.timeout);
  // SSLStartMode stays at its default: TLS from the first byte.
  if (c.timeout > 0) {
    ASSERT_EQ(host.SetInt(IPPORTS_PROP_SINGLELINEMODE, 1), 0);
    ASSERT_EQ(host.Connect("localhost", server.port()), c.connectCode) << host.LastError();
  } else {
    ASSERT_EQ(host.SetBytes(IPPORTS_PROP_EOL, "\n"), 0);
    ASSERT_EQ(host.Connect("localhost", server.port()), 0) << host.LastError();
    ASSERT_TRUE(host.PumpUntil([&] { return Has(host, IPPORTS_EVENT_CONNECTED); }));
    EXPECT_EQ(host.EventsOf(IPPORTS_EVENT_CONNECTED)[0].numbers[0], c.connectCode);
  }
  auto auth = host.EventsOf(IPPORTS_EVENT_SSLSERVERAUTHENTICATION);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_NE(auth[0].texts[1].find("localhost"), std::string::npos) << auth[0].texts[1];
  EXPECT_FALSE(auth[0].texts[0].empty());
  EXPECT_TRUE(Has(host, IPPORTS_EVENT_SSLSTATUS));
  if (c.connectCode != 0) {
    EXPECT_EQ(host.GetInt(IPPORTS_PROP_CONNECTED), 0);
    return;
  }
  EXPECT_EQ(host.GetBytes(IPPORTS_PROP_SSLSERVERCERT), auth[0].texts[0]);

  ASSERT_EQ(host.SendLine("hello"), 0) << host.LastError();
  if (c.timeout > 0) {
    std::string line;
    ASSERT_EQ(host.GetLine(line), 0) << host.LastError();
    EXPECT_EQ(line, "olleh");
  } else {
    ASSERT_TRUE(host.PumpUntil([&] { return !DataInEvents(host).empty(); }));
    EXPECT_EQ(DataInEvents(host)[0].first, "olleh");
  }
  host.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(Cases, IPPortTls,
                         ::testing::Values(TlsCase{"Blocking", 5, 1, 0}, TlsCase{"Asynchronous", 0, 1, 0},
                                           TlsCase{"HostRefusesTheCertificate", 5, 0, 276}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(IPPortTls, StartSslOnAnOpenPlainConnection) {
  CRV_REQUIRE_PROGRAM(python3, "python3");
  CRV_REQUIRE_PROGRAM(openssl, "openssl");
  StartTlsServer server;
  START_PEER(server);
  IPPortHost host;
  host.SetInt(IPPORTS_PROP_TIMEOUT, 5);
  ASSERT_EQ(host.SetInt(IPPORTS_PROP_SSLSTARTMODE, 2), 0);
  ASSERT_EQ(host.SetInt(IPPORTS_PROP_SINGLELINEMODE, 1), 0);
  ASSERT_EQ(host.Connect("localhost", server.port()), 0) << host.LastError();
  EXPECT_FALSE(Has(host, IPPORTS_EVENT_SSLSERVERAUTHENTICATION));

  ASSERT_EQ(host.SendLine("STARTTLS"), 0) << host.LastError();
  std::string line;
  ASSERT_EQ(host.GetLine(line), 0) << host.LastError();
  EXPECT_EQ(line, "220 go ahead");

  ASSERT_EQ(host.StartSSL(), 0) << host.LastError();
  ASSERT_EQ(host.SendLine("ping"), 0) << host.LastError();
  ASSERT_EQ(host.GetLine(line), 0) << host.LastError();
  EXPECT_EQ(line, "secure:ping");
  EXPECT_EQ(host.EventsOf(IPPORTS_EVENT_SSLSERVERAUTHENTICATION).size(), 1u);
  host.Disconnect();
}

}  // namespace
}  // namespace crv::test
