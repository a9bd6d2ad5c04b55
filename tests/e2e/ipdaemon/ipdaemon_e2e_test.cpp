// The TCP server component on plain TCP: listening rules and codes, the
// connection table (ids, reuse, the list, slots running out), framing,
// refusal, connections that end in every state, and real clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../ipport/ipport_host.h"
#include "daemon_host.h"
#include "support/peer_process.h"

namespace crv::test {
namespace {

// Echoes every DataIn back on the same connection, as a line when lines are
// framed and as it came otherwise.
void EchoLines(DaemonHost& host) {
  // Replaces any earlier onEvent. SendLine inside DataIn ends each echo with "\r\n", whatever EOL
  // framed the input.
  host.onEvent = [&host](int id, void** params, int* lengths) {
    if (id != IPDAEMONS_EVENT_DATAIN) return;
    int cid = static_cast<int>(reinterpret_cast<intptr_t>(params[0]));
    // Built with the given length, since the data need not end in a zero byte.
    std::string text(static_cast<const char*>(params[1]), static_cast<size_t>(lengths[1]));
    host.SendLine(cid, "echo:" + text);
  };
}

TEST(IPDaemonSettings, ListeningNeedsACertificateUnlessPlain) {
  DaemonHost host;
  // A fresh host does not start in plain mode, so listening fails with 281 and stays off.
  EXPECT_EQ(host.SetInt(IPDAEMONS_PROP_LISTENING, 1), 281);
  EXPECT_EQ(host.LastError(), "A valid certificate is required before the server can be activated.");
  EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_LISTENING), 0);
  // Explicit start needs the certificate as well: StartSSL may come later.
  EXPECT_EQ(host.SetInt(IPDAEMONS_PROP_SSLSTARTMODE, 2), 0);
  EXPECT_EQ(host.SetInt(IPDAEMONS_PROP_LISTENING, 1), 281);
  // ListenPlain switches to the plain start mode first, and then the same Listening write
  // succeeds.
  int port = host.ListenPlain();
  ASSERT_GT(port, 0) << host.LastError();
  EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_LISTENING), 1);
  // Setting the same value again changes nothing.
  EXPECT_EQ(host.SetInt(IPDAEMONS_PROP_LISTENING, 1), 0);
  EXPECT_TRUE(WaitForPort(port));
}

TEST(IPDaemonSettings, MaxConnectionsRoundsUpToTheTableSize) {
  struct Case {
    const char* value;
    const char* readBack;
    int rc;
  };
  // Requests round up to the next table size strictly above them: 50 and 102 give 103, 103 gives
  // 1021, and 1021 gives 2011. 100109 is refused with 200, and 100108 is the largest value
  // accepted.
  const Case cases[] = {
      {"50", "103", 0},       {"102", "103", 0},       {"103", "1021", 0},     {"1000", "1021", 0},
      {"1021", "2011", 0},    {"10000", "10039", 0},   {"100108", "100109", 0}, {"100109", "100109", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh host per case, so each starts from the default 1021 checked below.
    DaemonHost host;
    std::string answer;
    ASSERT_EQ(host.Config("MaxConnections", &answer), 0);
    EXPECT_EQ(answer, "1021");
    EXPECT_EQ(host.Config(std::string("MaxConnections=") + c.value), c.rc);
    // A refused request leaves nothing to read back.
    if (c.rc != 0) continue;
    ASSERT_EQ(host.Config("MaxConnections", &answer), 0);
    EXPECT_EQ(answer, c.readBack);
  }
}

TEST(IPDaemonSettings, ChangesRefusedWhileListening) {
  DaemonHost host;
  ASSERT_GT(host.ListenPlain(), 0) << host.LastError();
  // Each refused change has its own code and message: 106 LocalPort, 107 LocalHost, 108
  // MaxConnections.
  EXPECT_EQ(host.SetInt(IPDAEMONS_PROP_LOCALPORT, 4000), 106);
  EXPECT_EQ(host.LastError(), "Cannot change LocalPort when IPDaemon is Listening.");
  EXPECT_EQ(host.SetText(IPDAEMONS_PROP_LOCALHOST, "127.0.0.1"), 107);
  EXPECT_EQ(host.LastError(), "Cannot change LocalHost when IPDaemon is Listening.");
  EXPECT_EQ(host.Config("MaxConnections=50"), 108);
  EXPECT_EQ(host.LastError(), "Can't change MaxConnections after setting Listening to True.");
  // Stopping does not lift the MaxConnections freeze.
  ASSERT_EQ(host.SetInt(IPDAEMONS_PROP_LISTENING, 0), 0);
  EXPECT_EQ(host.Config("MaxConnections=50"), 108);
  // Unlike MaxConnections, LocalPort may change again once listening stops.
  EXPECT_EQ(host.SetInt(IPDAEMONS_PROP_LOCALPORT, 0), 0);
  // Read-only settings refuse writes.
  EXPECT_EQ(host.Config("ClientSocketHandle[1]=5"), -1);
  EXPECT_EQ(host.Config("ConnectionUID[1]=5"), -1);
}

TEST(IPDaemonSettings, BadConnectionIds) {
  DaemonHost host;
  ASSERT_GT(host.ListenPlain(), 0);
  // Id 0 never names a connection. Text reads report 432 with a trailing period, while the number
  // read below leaves the message without it.
  EXPECT_EQ(host.GetText(IPDAEMONS_PROP_REMOTEHOST, 0), "");
  EXPECT_EQ(host.LastErrorCode(), 432);
  EXPECT_EQ(host.LastError(), "Invalid ConnectionId.");
  EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_REMOTEPORT, 7), 0);
  EXPECT_EQ(host.LastError(), "Invalid ConnectionId");
  EXPECT_EQ(host.SetBytes(IPDAEMONS_PROP_EOL, "\n", 3), 432);
  EXPECT_EQ(host.SetInt(IPDAEMONS_PROP_CONNECTED, 0, 3), 432);
  // CheckIndex reports 280 for an id with no connection.
  EXPECT_EQ(IPDaemonS_CheckIndex(host.obj(), IPDAEMONS_PROP_REMOTEHOST, 5), 280);

  struct Call {
    const char* name;
    std::function<int()> run;
  };
  // While listening with no connections, every id-taking method returns 126, for ids 0 and -1 as
  // well as for ids never used.
  const std::vector<Call> calls = {
      {"Disconnect", [&] { return host.Disconnect(1); }},
      {"Interrupt", [&] { return host.Interrupt(0); }},
      {"Send", [&] { return host.Send(2, "x"); }},
      {"SendLine", [&] { return host.SendLine(-1, "x"); }},
      {"SendFile", [&] { return host.SendFile(9, "/etc/hostname"); }},
      {"StartSSL", [&] { return host.StartSSL(1); }},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), 126);
    EXPECT_EQ(host.LastError(), "Invalid ConnectionId");
  }
}

// Every array property with an id that names no live connection (0, one
// never used, one whose connection has closed) and with a live one: the index
// check, reads (numbers: 0 and the text "Invalid ConnectionId"; text and
// bytes: empty with 432 "Invalid ConnectionId.") and writes (432).
TEST(IPDaemonSettings, ArrayPropertiesByConnectionId) {
  DaemonHost host;
  int port = host.ListenPlain();
  ASSERT_GT(port, 0);
  // closed connects first and gets id 1, live gets id 2, and closed then ends, so id 1 names a
  // finished connection.
  RawClient closed, live;
  ASSERT_TRUE(closed.Connect(port));
  // Waiting for each Connected before the next connect fixes the order of the ids.
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == 1; }));
  ASSERT_TRUE(live.Connect(port));
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == 2; }));
  closed.Close();
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == 1; }));
  ASSERT_EQ(host.EventsOf(IPDAEMONS_EVENT_DISCONNECTED)[0].numbers[0], 1);
  const int liveId = 2;

  enum class Kind { kNumber, kText, kBytes };
  struct Row {
    int prop;
    const char* name;
    Kind kind;
    bool readable;
    bool writable;
    std::string liveValue;  // what the live connection reads (numbers in decimal)
    std::string write;      // a value written to the live connection
    int liveWriteRc = 0;    // and what that write returns
  };
  // RemotePort reports the client's end, so the expected value comes from live's own socket.
  const std::string clientPort = std::to_string(live.localPort());
  // DataToSend is write-only, and the "ping" it writes is what the final WaitFor expects. EOL
  // reads empty because no DefaultEOL was set.
  const Row rows[] = {
      {IPDAEMONS_PROP_ACCEPTDATA, "AcceptData", Kind::kNumber, true, true, "1", "1"},
      {IPDAEMONS_PROP_BYTESSENT, "BytesSent", Kind::kNumber, true, false, "0", ""},
      {IPDAEMONS_PROP_CONNECTED, "Connected", Kind::kNumber, true, true, "1", "1"},
      {IPDAEMONS_PROP_CONNECTIONID, "ConnectionId", Kind::kText, true, false, "2", ""},
      {IPDAEMONS_PROP_DATATOSEND, "DataToSend", Kind::kBytes, false, true, "", "ping"},
      {IPDAEMONS_PROP_EOL, "EOL", Kind::kBytes, true, true, "", ""},
      {IPDAEMONS_PROP_LOCALADDRESS, "LocalAddress", Kind::kText, true, false, "127.0.0.1", ""},
      // A connected line buffer keeps its size.
      {IPDAEMONS_PROP_MAXLINELENGTH, "MaxLineLength", Kind::kNumber, true, true, "2048", "4096", 112},
      {IPDAEMONS_PROP_REMOTEHOST, "RemoteHost", Kind::kText, true, false, "127.0.0.1", ""},
      {IPDAEMONS_PROP_REMOTEPORT, "RemotePort", Kind::kNumber, true, false, clientPort, ""},
      {IPDAEMONS_PROP_SINGLELINEMODE, "SingleLineMode", Kind::kNumber, true, true, "0", "0"},
      {IPDAEMONS_PROP_TIMEOUT, "Timeout", Kind::kNumber, true, true, "0", "0"},
  };
  auto read = [&host](const Row& r, int id) {
    return r.kind == Kind::kNumber ? std::to_string(host.GetInt(r.prop, id))
           : r.kind == Kind::kText ? host.GetText(r.prop, id)
                                   : host.GetBytes(r.prop, id);
  };
  auto write = [&host](const Row& r, int id, const std::string& value) {
    // Only number and bytes rows are writable, so every other write goes through SetBytes.
    return r.kind == Kind::kNumber ? host.SetInt(r.prop, std::stoi(value), id) : host.SetBytes(r.prop, value, id);
  };
  for (const Row& r : rows) {
    // 0 is never an id, 1 is the closed connection and 9 was never used.
    for (int id : {0, 1, 9}) {
      SCOPED_TRACE(std::string(r.name) + "[" + std::to_string(id) + "]");
      EXPECT_EQ(IPDaemonS_CheckIndex(host.obj(), r.prop, id), 280);
      if (r.readable) {
        ASSERT_EQ(host.SetInt(IPDAEMONS_PROP_LINGER, 1), 0);  // clears the error text
        // Number reads give 0 and leave code 0, yet still set the message without a period.
        EXPECT_EQ(read(r, id), r.kind == Kind::kNumber ? "0" : "");
        EXPECT_EQ(host.LastErrorCode(), r.kind == Kind::kNumber ? 0 : 432);
        EXPECT_EQ(host.LastError(), r.kind == Kind::kNumber ? "Invalid ConnectionId" : "Invalid ConnectionId.");
      }
      if (r.writable) {
        // Writes to a dead id fail alike for every kind, with 432 and the message with a period.
        EXPECT_EQ(write(r, id, r.kind == Kind::kNumber ? "1" : "x"), 432);
        EXPECT_EQ(host.LastErrorCode(), 432);
        EXPECT_EQ(host.LastError(), "Invalid ConnectionId.");
      }
    }
    SCOPED_TRACE(std::string(r.name) + " live");
    // The live id passes the index check with 0.
    EXPECT_EQ(IPDaemonS_CheckIndex(host.obj(), r.prop, liveId), 0);
    if (r.readable) {
      EXPECT_EQ(read(r, liveId), r.liveValue);
      EXPECT_EQ(host.LastErrorCode(), 0);
    }
    if (r.writable) {
      // Most live writes keep the current value and return 0; MaxLineLength is the one row
      // expected to fail, with 112.
      EXPECT_EQ(write(r, liveId, r.write), r.liveWriteRc) << host.LastError();
    }
  }
  EXPECT_TRUE(live.WaitFor(host, "ping"));
}

TEST(IPDaemonConnections, LinesAreFramedAndEchoed) {
  DaemonHost host;
  // Set before listening, so each new connection starts with this EOL, as EOL[1] shows below.
  ASSERT_EQ(host.SetBytes(IPDAEMONS_PROP_DEFAULTEOL, "\n"), 0);
  int port = host.ListenPlain();
  ASSERT_GT(port, 0);
  EchoLines(host);
  RawClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == 1; }));
  auto connected = host.EventsOf(IPDAEMONS_EVENT_CONNECTED);
  // Connected carries the id and a status of 0, with "OK" as its text.
  EXPECT_EQ(connected[0].numbers, (std::vector<intptr_t>{1, 0}));
  EXPECT_EQ(connected[0].texts[0], "OK");
  auto request = host.EventsOf(IPDAEMONS_EVENT_CONNECTIONREQUEST);
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].texts[0], "127.0.0.1");
  // ConnectionRequest ("tnn") gives the peer address first and the client's port as its first
  // number.
  EXPECT_EQ(request[0].numbers[0], client.localPort());

  EXPECT_EQ(host.GetText(IPDAEMONS_PROP_CONNECTIONID, 1), "1");
  EXPECT_EQ(host.GetText(IPDAEMONS_PROP_REMOTEHOST, 1), "127.0.0.1");
  EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_REMOTEPORT, 1), client.localPort());
  EXPECT_EQ(host.GetText(IPDAEMONS_PROP_LOCALADDRESS, 1), "127.0.0.1");
  EXPECT_EQ(host.GetBytes(IPDAEMONS_PROP_EOL, 1), "\n");
  EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_CONNECTIONCOUNT), 1);
  EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_CONNECTED, 1), 1);

  // "tw" stays buffered until "o\n" completes "two", so the echoes come only for whole lines.
  ASSERT_TRUE(client.Write("one\ntw"));
  ASSERT_TRUE(client.WaitFor(host, "echo:one\r\n"));
  ASSERT_TRUE(client.Write("o\nthree\n"));
  ASSERT_TRUE(client.WaitFor(host, "echo:three\r\n"));
  EXPECT_EQ(client.received(), "echo:one\r\necho:two\r\necho:three\r\n");
  // With lines set, Received adds "\n" after each complete line, which rebuilds the input exactly.
  EXPECT_EQ(host.Received(1, true), "one\ntwo\nthree\n");

  // A line cut by the client's close arrives as a partial line, then the end.
  ASSERT_TRUE(client.Write("tail"));
  client.Close();
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == 1; }));
  auto last = host.EventsOf(IPDAEMONS_EVENT_DATAIN).back();
  EXPECT_EQ(last.texts[0], "tail");
  // A second number of 0 marks data that ended without a line ending.
  EXPECT_EQ(last.numbers[1], 0);
  auto gone = host.EventsOf(IPDAEMONS_EVENT_DISCONNECTED);
  EXPECT_EQ(gone[0].numbers[0], 1);
  EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_CONNECTIONCOUNT), 0);
  // After the close, id 1 reads as empty again.
  EXPECT_EQ(host.GetText(IPDAEMONS_PROP_CONNECTIONID, 1), "");
}

TEST(IPDaemonConnections, IdsAreReusedLowestFirstAndListed) {
  DaemonHost host;
  int port = host.ListenPlain();
  ASSERT_GT(port, 0);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(clients.back()->Connect(port));
    // Each connect waits for its Connected, so the three ids are 1, 2 and 3 in order.
    ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == static_cast<size_t>(i + 1); }));
  }
  std::string list;
  ASSERT_EQ(host.Config("ConnectionList", &list), 0);
  EXPECT_EQ(list, "1 2 3");
  std::string uid1, uid3, handle;
  ASSERT_EQ(host.Config("ConnectionUID[1]", &uid1), 0);
  ASSERT_EQ(host.Config("ConnectionUID[3]", &uid3), 0);
  EXPECT_EQ(uid1, "1");
  EXPECT_EQ(uid3, "3");
  ASSERT_EQ(host.Config("ClientSocketHandle[2]", &handle), 0);
  // The handle is the accepted socket's descriptor, which is above 0, 1 and 2, the standard
  // streams.
  EXPECT_GT(std::stoi(handle), 2);

  clients[1]->Close();
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == 1; }));
  EXPECT_EQ(host.EventsOf(IPDAEMONS_EVENT_DISCONNECTED)[0].numbers[0], 2);
  ASSERT_EQ(host.Config("ConnectionList", &list), 0);
  EXPECT_EQ(list, "1 3");

  // With both 1 and 2 free, the next connection takes the lowest one, 1.
  clients[0]->Close();
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == 2; }));
  RawClient next;
  ASSERT_TRUE(next.Connect(port));
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == 4; }));
  EXPECT_EQ(host.EventsOf(IPDAEMONS_EVENT_CONNECTED).back().numbers[0], 1);
  // Every accepted connection gets a new unique number.
  ASSERT_EQ(host.Config("ConnectionUID[1]", &uid1), 0);
  // The id is reused, but the unique number keeps counting: this is the fourth accept.
  EXPECT_EQ(uid1, "4");
}

TEST(IPDaemonConnections, RefusedRequestsCloseTheSocketAndFreeTheId) {
  DaemonHost host;
  int port = host.ListenPlain();
  ASSERT_GT(port, 0);
  // 0 is written into Accept on every ConnectionRequest until reset.
  host.acceptConnections = 0;
  RawClient refused;
  ASSERT_TRUE(refused.Connect(port));
  // The client sees the end of the stream: the socket was closed, not kept.
  ASSERT_TRUE(refused.WaitForClose(host));
  EXPECT_EQ(host.Count(IPDAEMONS_EVENT_CONNECTIONREQUEST), 1u);
  EXPECT_EQ(host.Count(IPDAEMONS_EVENT_CONNECTED), 0u);
  // A refused request raises neither Connected nor Disconnected, and takes no slot.
  EXPECT_EQ(host.Count(IPDAEMONS_EVENT_DISCONNECTED), 0u);
  EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_CONNECTIONCOUNT), 0);

  // -1 leaves Accept as the component delivers it, and that accepts the next client.
  host.acceptConnections = -1;
  RawClient accepted;
  ASSERT_TRUE(accepted.Connect(port));
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == 1; }));
  // Id 1 is given out, so the refusal kept no id.
  EXPECT_EQ(host.EventsOf(IPDAEMONS_EVENT_CONNECTED)[0].numbers[0], 1);
}

TEST(IPDaemonConnections, ServerDisconnectClosesTheClientsSocket) {
  struct Case {
    const char* name;
    bool fromHandler;  // inside the connection's own DataIn
    bool byProperty;   // Connected[id] = false instead of Disconnect
  };
  // Each case uses a fresh host, so the first connection is always id 1.
  const Case cases[] = {{"method", false, false}, {"property", false, true}, {"inside DataIn", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonHost host;
    int port = host.ListenPlain();
    ASSERT_GT(port, 0);
    if (c.fromHandler) {
      // The handler ends its own connection from inside DataIn, while the client has sent a second
      // line.
      host.onEvent = [&host](int id, void** params, int*) {
        if (id != IPDAEMONS_EVENT_DATAIN) return;
        int cid = static_cast<int>(reinterpret_cast<intptr_t>(params[0]));
        host.SendLine(cid, "bye");
        EXPECT_EQ(host.Disconnect(cid), 0);
        // The id stays out of use for methods at once.
        EXPECT_EQ(host.Send(cid, "late"), 126);
      };
    }
    RawClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == 1; }));
    if (c.fromHandler) {
      ASSERT_TRUE(client.Write("quit\nmore\n"));
    } else if (c.byProperty) {
      ASSERT_EQ(host.SetInt(IPDAEMONS_PROP_CONNECTED, 0, 1), 0);
    } else {
      ASSERT_EQ(host.Disconnect(1), 0);
    }
    ASSERT_TRUE(client.WaitForClose(host));
    ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == 1; }));
    // Pumps a while more to show that exactly one Disconnected follows.
    host.PumpFor(50);
    EXPECT_EQ(host.Count(IPDAEMONS_EVENT_DISCONNECTED), 1u);
    auto gone = host.EventsOf(IPDAEMONS_EVENT_DISCONNECTED)[0];
    // A disconnect from the server side reports status 0 and "OK" in every case.
    EXPECT_EQ(gone.numbers, (std::vector<intptr_t>{1, 0}));
    EXPECT_EQ(gone.texts[0], "OK");
    if (c.fromHandler) {
      EXPECT_EQ(client.received(), "bye\r\n");
      // Nothing after the disconnect reached the host.
      EXPECT_EQ(host.Count(IPDAEMONS_EVENT_DATAIN), 1u);
    }
    std::string list;
    ASSERT_EQ(host.Config("ConnectionList", &list), 0);
    EXPECT_EQ(list, "");
    RawClient again;
    ASSERT_TRUE(again.Connect(port));
    ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == 2; }));
    // The freed id 1 goes to the next client.
    EXPECT_EQ(host.EventsOf(IPDAEMONS_EVENT_CONNECTED)[1].numbers[0], 1);
  }
}

TEST(IPDaemonConnections, ClientResetIsReported) {
  DaemonHost host;
  int port = host.ListenPlain();
  ASSERT_GT(port, 0);
  RawClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == 1; }));
  // An abortive close (a reset) still leads to Disconnected and frees the slot.
  client.Close(true);
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == 1; }));
  EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_CONNECTIONCOUNT), 0);
}

TEST(IPDaemonConnections, SlotsRunningOutRefuseTheExtraClient) {
  DaemonHost host;
  // 1 rounds up to 103 (see the table test), so 103 clients fit and the 104th does not.
  ASSERT_EQ(host.Config("MaxConnections=1"), 0);
  int port = host.ListenPlain();
  ASSERT_GT(port, 0);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 103; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(clients.back()->Connect(port));
  }
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == 103; }));
  RawClient extra;
  ASSERT_TRUE(extra.Connect(port));
  // The extra client is closed by the server and raises Error 200 instead of Connected.
  ASSERT_TRUE(extra.WaitForClose(host));
  auto errors = host.EventsOf(IPDAEMONS_EVENT_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].numbers[0], 200);
  EXPECT_EQ(errors[0].texts[0], "Out of connection slots.");
  EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_CONNECTIONCOUNT), 103);
  // A slot that frees up is used again.
  clients[50]->Close();
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == 1; }));
  RawClient late;
  ASSERT_TRUE(late.Connect(port));
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == 104; }));
  EXPECT_EQ(host.EventsOf(IPDAEMONS_EVENT_CONNECTED).back().numbers[0], 51);
}

TEST(IPDaemonConnections, TwoHundredClientsAtOnce) {
  DaemonHost host;
  ASSERT_EQ(host.SetBytes(IPDAEMONS_PROP_DEFAULTEOL, "\n"), 0);
  int port = host.ListenPlain();
  ASSERT_GT(port, 0);
  EchoLines(host);
  // 200 is above the 103 of the previous test but within the default table of 1021.
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>());
    ASSERT_TRUE(clients.back()->Connect(port));
    ASSERT_TRUE(clients.back()->Write("client " + std::to_string(i) + "\n"));
  }
  for (int i = 0; i < kClients; ++i) {
    // Each WaitFor pumps the server for every connection, not just this client.
    ASSERT_TRUE(clients[static_cast<size_t>(i)]->WaitFor(host, "echo:client " + std::to_string(i) + "\r\n")) << i;
  }
  EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_CONNECTIONCOUNT), kClients);
  // Each client's line arrived on its own connection.
  for (int cid = 1; cid <= kClients; ++cid) {
    std::string line = host.Received(cid);
    ASSERT_EQ(line.rfind("client ", 0), 0u) << cid;
  }
  for (auto& c : clients) c->Close();
  // Closing 200 sockets gets a longer limit of 10 s.
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == kClients; }, 10000));
  EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_CONNECTIONCOUNT), 0);
  std::string list;
  ASSERT_EQ(host.Config("ConnectionList", &list), 0);
  EXPECT_EQ(list, "");
}

TEST(IPDaemonConnections, ShutdownStopsListeningAndEndsEveryConnection) {
  DaemonHost host;
  int port = host.ListenPlain();
  ASSERT_GT(port, 0);
  RawClient a, b;
  ASSERT_TRUE(a.Connect(port));
  ASSERT_TRUE(b.Connect(port));
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == 2; }));
  ASSERT_EQ(host.Shutdown(), 0);
  EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_LISTENING), 0);
  // Both Disconnected events are raised during Shutdown itself, before any pumping.
  EXPECT_EQ(host.Count(IPDAEMONS_EVENT_DISCONNECTED), 2u);
  EXPECT_TRUE(a.WaitForClose(host));
  EXPECT_TRUE(b.WaitForClose(host));
  RawClient late;
  // With nothing listening, the connect is refused.
  EXPECT_FALSE(late.Connect(port));
}

TEST(IPDaemonConnections, DestroyingTheServerInsideAnEvent) {
  auto host = std::make_unique<DaemonHost>();
  int port = host->ListenPlain();
  ASSERT_GT(port, 0);
  bool destroyed = false;
  // The flag stops later DataIn from destroying twice. Forget keeps the destructor from destroying
  // again.
  host->onEvent = [&](int id, void**, int*) {
    if (id != IPDAEMONS_EVENT_DATAIN || destroyed) return;
    destroyed = true;
    IPDaemonS_Destroy(host->obj());
    host->Forget();
  };
  RawClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Write("go\n"));
  // PumpUntil checks done() before each DoEvents, so no DoEvents runs on the destroyed object.
  ASSERT_TRUE(host->PumpUntil([&] { return destroyed; }));
  // The object went once its event returned, closing its sockets: the client sees the end.
  for (int i = 0; i < 200 && client.Poll(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(client.closedByServer());
}

TEST(IPDaemonConnections, SendWithTimeoutWaitsForRoomAndInterruptEndsIt) {
  DaemonHost host;
  // Set before listening, so the connection inherits 10 as its Timeout, checked below.
  ASSERT_EQ(host.SetInt(IPDAEMONS_PROP_DEFAULTTIMEOUT, 10), 0);
  int port = host.ListenPlain();
  ASSERT_GT(port, 0);
  RawClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == 1; }));
  ASSERT_EQ(host.GetInt(IPDAEMONS_PROP_TIMEOUT, 1), 10);
  // The client reads nothing: the send fills every buffer and waits; an
  // interrupt of that connection, from a notification inside the wait, ends it.
  RawClient other;
  ASSERT_TRUE(other.Connect(port));
  // This hook fires while Send is still waiting, as the second client's Connected arrives;
  // interrupting connection 1 there ends the blocked send.
  host.onEvent = [&host](int id, void** params, int*) {
    if (id == IPDAEMONS_EVENT_CONNECTED && reinterpret_cast<intptr_t>(params[0]) == 2) host.Interrupt(1);
  };
  // 64 MiB, enough to fill the client's and the server's socket buffers.
  std::string big(64 << 20, 'x');
  // The interrupted send returns 301 with "Interrupted.".
  EXPECT_EQ(host.Send(1, big), 301);
  EXPECT_EQ(host.LastError(), "Interrupted.");
  // Only the send ended: the connection stays up.
  host.onEvent = nullptr;
  EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_CONNECTED, 1), 1);
  EXPECT_EQ(host.Count(IPDAEMONS_EVENT_DISCONNECTED), 0u);
}

// A loopback client on its own thread that sends bytes without a line break
// as fast as the server takes them, until it is destroyed or 20 s pass.
class FloodingClient {
 public:
  // The thread owns the socket, which never leaves it; stop_ and ended_ are the only shared state.
  explicit FloodingClient(int port) {
    thread_ = std::thread([this, port] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        // Short blocking sends, so that the stop request is seen soon.
        timeval tick{0, 100 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
        // A large send buffer keeps plenty of data queued on the client side.
        int big = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        const std::string chunk(64 * 1024, 'x');
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
          ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
          // Timeouts and EINTR retry the loop. Any other error, such as the server closing, ends
          // the flood.
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        }
      }
      if (fd >= 0) ::close(fd);
      // Set after the close, so ended() means the socket is gone.
      ended_ = true;
    });
  }
  // Join waits at most about one send timeout after stop_ is set.
  ~FloodingClient() {
    stop_ = true;
    thread_.join();
  }
  bool ended() const { return ended_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// One client that keeps its socket full must not hold up another: the
// server reads each connection in turns, so the second client's line is
// echoed while the flood goes on.
TEST(IPDaemonConnections, AFloodingClientDoesNotHoldUpAnother) {
  DaemonHost host;
  // The flood's pieces are left out of events_, which would otherwise grow by megabytes.
  host.recordIf = [](int id) { return id != IPDAEMONS_EVENT_DATAIN; };
  ASSERT_EQ(host.SetBytes(IPDAEMONS_PROP_DEFAULTEOL, "\n"), 0);
  // Room for megabytes in each socket: the flooding client refills its
  // socket long before it runs empty.
  ASSERT_EQ(host.Config("InBufferSize=4194304"), 0);
  std::atomic<size_t> flooded{0};
  // Only the pump thread calls this hook.
  host.onEvent = [&](int id, void** params, int* lengths) {
    if (id != IPDAEMONS_EVENT_DATAIN) return;
    int cid = static_cast<int>(reinterpret_cast<intptr_t>(params[0]));
    std::string text(static_cast<const char*>(params[1]), static_cast<size_t>(lengths[1]));
    // "ping" arrives as a whole line under the "\n" EOL, and the flood, with no line break, never
    // matches it.
    if (text == "ping") {
      host.SendLine(cid, "pong");
      return;
    }
    // The flood's pieces cost a little time each: the flooding client stays
    // ahead of the server, so its socket never runs empty.
    flooded += text.size();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  };
  int port = host.ListenPlain();
  ASSERT_GT(port, 0);

  FloodingClient flood(port);
  // More than 1 MiB must arrive first, so the flood is running before the second client connects.
  ASSERT_TRUE(host.PumpUntil([&] { return flooded > (size_t{1} << 20); }, 10000)) << "the flood did not arrive";

  RawClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Write("ping\n"));
  auto start = std::chrono::steady_clock::now();
  bool echoed = client.WaitFor(host, "pong\r\n", 5000);
  auto waited = std::chrono::steady_clock::now() - start;
  // Read at once after the echo, before the test's end stops the flood.
  bool floodWentOn = !flood.ended();
  EXPECT_TRUE(echoed);
  // The echo must come within 3 s, well inside the flood's 20 s.
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_TRUE(floodWentOn) << "the echo came only after the flood ended";
}

// "TcpNoDelay" tells what the accepted sockets do: Nagle's algorithm stays on
// unless the host turns it off for new connections.
TEST(IPDaemonConnections, TcpNoDelayIsWhatTheSocketsDo) {
  DaemonHost host;
  int port = host.ListenPlain();
  ASSERT_GT(port, 0);
  // Reads TCP_NODELAY from the server's descriptor, which ClientSocketHandle gives; -1 if either
  // lookup fails.
  auto noDelayOf = [&](int id) {
    std::string handle;
    if (host.Config("ClientSocketHandle[" + std::to_string(id) + "]", &handle) != 0) return -1;
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(std::stoi(handle), IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) return -1;
    return value != 0 ? 1 : 0;
  };
  std::string value;
  RawClient first;
  ASSERT_TRUE(first.Connect(port));
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == 1; }));
  ASSERT_EQ(host.Config("TcpNoDelay", &value), 0);
  // The default reads "False", and the accepted socket agrees.
  EXPECT_EQ(value, "False");
  EXPECT_EQ(noDelayOf(1), 0);

  ASSERT_EQ(host.Config("TcpNoDelay=True"), 0);
  ASSERT_EQ(host.Config("TcpNoDelay", &value), 0);
  EXPECT_EQ(value, "True");
  RawClient second;
  ASSERT_TRUE(second.Connect(port));
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == 2; }));
  EXPECT_EQ(noDelayOf(2), 1);
  // The setting is for new connections: the first one keeps what it had.
  EXPECT_EQ(noDelayOf(1), 0);
}

TEST(IPDaemonConnections, SendFile) {
  DaemonHost host;
  int port = host.ListenPlain();
  ASSERT_GT(port, 0);
  RawClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_CONNECTED) == 1; }));
  TempDir dir;
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "row " + std::to_string(i) + "\n";
  std::ofstream(dir.File("data.txt")) << content;

  struct Case {
    const char* name;
    int timeout;
    std::string file;
    int rc;
    const char* text;
  };
  // The cases run in order on one connection and only the last one sends, so the client gets the
  // file exactly once. A Timeout of 0 is refused with 702 before the file is opened.
  const Case cases[] = {
      {"no name", 5, "", 3, "You must provide the name of a file to send."},
      {"no timeout", 0, dir.File("data.txt"), 702, "This operation cannot be performed in a non-blocking manner."},
      {"missing", 5, dir.File("missing.txt"), 2, "Cannot open file for reading."},
      {"a directory", 5, dir.path(), 5, "Error opening file for reading."},
      {"sent", 5, dir.File("data.txt"), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets the connection's own Timeout before its call.
    ASSERT_EQ(host.SetInt(IPDAEMONS_PROP_TIMEOUT, c.timeout, 1), 0);
    EXPECT_EQ(host.SendFile(1, c.file), c.rc);
    // After the successful send the error text is empty.
    EXPECT_EQ(host.LastError(), c.text);
  }
  ASSERT_TRUE(client.WaitFor(host, "row 4999\n"));
  EXPECT_EQ(client.received(), content);
}

TEST(IPDaemonClients, SocatSendsAFileAndReceivesAGreeting) {
  CRV_REQUIRE_PROGRAM(socat, "socat");
  DaemonHost host;
  int port = host.ListenPlain();
  ASSERT_GT(port, 0);
  TempDir dir;
  const std::string input = dir.File("in.txt");
  const std::string output = dir.File("out.txt");
  std::string payload;
  for (int i = 0; i < 2000; ++i) payload += "line " + std::to_string(i) + "\n";
  std::ofstream(input) << payload;

  PeerProcess sender;
  // socat -u copies the file one way to the server and then exits, which ends the connection.
  ASSERT_TRUE(sender.Start({socat, "-u", "OPEN:" + input, "TCP:127.0.0.1:" + std::to_string(port)},
                           dir.File("sender.log")));
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == 1; }, 10000));
  // No DefaultEOL is set, so the data comes unframed and joins back into the exact payload.
  EXPECT_EQ(host.Received(1), payload);

  // The greeting and the disconnect both happen inside Connected. The server's close ends the
  // receiving socat.
  host.onEvent = [&host](int id, void** params, int*) {
    if (id != IPDAEMONS_EVENT_CONNECTED) return;
    int cid = static_cast<int>(reinterpret_cast<intptr_t>(params[0]));
    host.SendLine(cid, "welcome");
    host.Disconnect(cid);
  };
  PeerProcess receiver;
  ASSERT_TRUE(receiver.Start({socat, "-u", "TCP:127.0.0.1:" + std::to_string(port), "CREATE:" + output},
                             dir.File("receiver.log")));
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == 2; }, 10000));
  // Waits for socat to exit, so the output file is complete before it is read.
  ASSERT_TRUE(host.PumpUntil([&] { return !receiver.Running(); }, 10000));
  EXPECT_EQ(ReadFile(output), "welcome\r\n");
}

TEST(IPDaemonClients, TcpClientComponentTalksToTheServer) {
  DaemonHost host;
  // Both sides use "\r\n", so the client's "ping" line arrives framed as just "ping".
  ASSERT_EQ(host.SetBytes(IPDAEMONS_PROP_DEFAULTEOL, "\r\n"), 0);
  int port = host.ListenPlain();
  ASSERT_GT(port, 0);
  EchoLines(host);
  IPPortHost client;
  UsePlain(client, 5);
  ASSERT_EQ(client.SetBytes(IPPORTS_PROP_EOL, "\r\n"), 0);
  ASSERT_EQ(client.Connect("127.0.0.1", port), 0) << client.LastError();
  ASSERT_EQ(client.SendLine("ping"), 0);
  ASSERT_TRUE(client.PumpUntil([&] { return client.ReceivedData().find("echo:ping") != std::string::npos; }));
  // The framed line comes without its line ending, and the echo reached the client as "echo:ping".
  EXPECT_EQ(host.Received(1), "ping");
  // The server ends it; the client hears Disconnected.
  ASSERT_EQ(host.Disconnect(1), 0);
  ASSERT_TRUE(client.PumpUntil([&] { return !client.EventsOf(IPPORTS_EVENT_DISCONNECTED).empty(); }));
}

}  // namespace
}  // namespace crv::test
