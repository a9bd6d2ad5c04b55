// The TCP server component with TLS on its connections: openssl s_client on
// TLS 1.2 and 1.3 with and without client certificates, the host's verdict
// on a client certificate, handshakes that end early or never start right,
// TLS started later on a plain connection, and many sessions at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_host.h"
#include "support/peer_process.h"
#include "support/ssl/tls_peers.h"

namespace crv::test {
namespace {

class IPDaemonTls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A null PKI stops the test here, because every helper below builds its file paths from pki_.
    pki_ = SslTestPki::Get(error);
    ASSERT_NE(pki_, nullptr) << error;
  }

  // TLS listening with the test server certificate; every line is answered
  // with "echo:" + line, and the connection ends after a line "bye".
  int ListenEcho(DaemonHost& host) {
    // The host splits incoming data at a bare newline, while the replies the tests read back end
    // in \r\n, as the expected echo texts show.
    EXPECT_EQ(host.SetBytes(IPDAEMONS_PROP_DEFAULTEOL, "\n"), 0);
    // The handler captures host by reference, so the host must outlive it; params[0] carries the
    // connection id packed in a pointer, and params[1] with lengths[1] carries the line without
    // its newline, which is why "bye" compares equal.
    host.onEvent = [&host](int id, void** params, int* lengths) {
      if (id != IPDAEMONS_EVENT_DATAIN) return;
      int cid = static_cast<int>(reinterpret_cast<intptr_t>(params[0]));
      std::string text(static_cast<const char*>(params[1]), static_cast<size_t>(lengths[1]));
      // The echo goes out before Disconnect, so the client still receives "echo:bye" before the
      // server closes.
      host.SendLine(cid, "echo:" + text);
      if (text == "bye") host.Disconnect(cid);
    };
    // A port that is not positive means listening failed, and LastError then holds the reason.
    int port = host.ListenTls(pki_->Path("server.bundle.pem"));
    EXPECT_GT(port, 0) << host.LastError();
    return port;
  }

  // openssl s_client sending `input`, trusting the test root and checking
  // the server's name; it stays until the server closes.
  bool StartSClient(PeerProcess& process, const TempDir& dir, int port, const std::string& version,
                    const std::string& input, const std::string& certName = {}) {
    // printf inside the shell turns the escaped \\n in input into newlines, so input must not hold
    // a single quote; -verify_return_error makes the handshake fail when the server certificate
    // does not check out against ca.pem.
    std::string cmd = "printf '" + input + "' | openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
                      version + " -CAfile " + pki_->Path("ca.pem") +
                      " -verify_hostname localhost -verify_return_error -quiet";
    // certName names a pair <name>.pem and <name>.key in the PKI directory; an empty name presents
    // no client certificate.
    if (!certName.empty())
      cmd += " -cert " + pki_->Path(certName + ".pem") + " -key " + pki_->Path(certName + ".key");
    // Everything s_client prints goes to s_client.log, which the tests search for the echoed
    // lines.
    return process.Start({"sh", "-c", cmd}, dir.File("s_client.log"));
  }

  // Collects the first text of each SSLStatus event on one connection, in the order the host
  // recorded them.
  static std::vector<std::string> StatusesOf(const DaemonHost& host, int cid) {
    std::vector<std::string> out;
    for (const auto& e : host.EventsOf(IPDAEMONS_EVENT_SSLSTATUS, cid)) out.push_back(e.texts[0]);
    return out;
  }

  const SslTestPki* pki_ = nullptr;
};

TEST_F(IPDaemonTls, SClientEchoOverEachVersion) {
  CRV_REQUIRE_PROGRAM(openssl, "openssl");
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    // Each version gets a fresh host and port, so one run's event counts and connection ids cannot
    // mix with the other's.
    DaemonHost host;
    int port = ListenEcho(host);
    ASSERT_GT(port, 0);
    TempDir dir;
    PeerProcess client;
    ASSERT_TRUE(StartSClient(client, dir, port, version, "hello\\nbye\\n"));
    // Waiting for Disconnected and then for s_client to exit lets the log be complete before it is
    // searched.
    ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == 1; }, 10000))
        << ReadFile(client.log());
    ASSERT_TRUE(host.PumpUntil([&] { return !client.Running(); }, 10000));
    EXPECT_NE(ReadFile(client.log()).find("echo:hello\r\necho:bye\r\n"), std::string::npos) << ReadFile(client.log());

    auto statuses = StatusesOf(host, 1);
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses[0], "Socket connection established.");
    EXPECT_EQ(statuses[1], "Waiting for SSL handshake.");
    bool negotiated = false;
    // rfind(prefix, 0) == 0 is a prefix test; only the start of the negotiated line is checked,
    // and it may appear at any position after the first two statuses.
    for (const auto& s : statuses) negotiated = negotiated || s.rfind("Negotiated SSL parameters", 0) == 0;
    EXPECT_TRUE(negotiated) << ::testing::PrintToString(statuses);
    auto connected = host.EventsOf(IPDAEMONS_EVENT_CONNECTED);
    ASSERT_EQ(connected.size(), 1u);
    // The numbers are connection id 1 and a status of 0; a failed handshake shows -1 here in the
    // tests below.
    EXPECT_EQ(connected[0].numbers, (std::vector<intptr_t>{1, 0}));
    // The bytes the host recorded for connection 1 keep their newline terminators, unlike the text
    // the handler sees.
    EXPECT_EQ(host.Received(1, true), "hello\nbye\n");
    EXPECT_EQ(host.Count(IPDAEMONS_EVENT_SSLCLIENTAUTHENTICATION), 0u);
    EXPECT_EQ(host.Count(IPDAEMONS_EVENT_ERROR), 0u);
  }
}

// A plain connection keeps Nagle's algorithm unless TcpNoDelay is set; a TLS
// connection turns it off when its handshake completes, so its first answer
// does not wait behind the session tickets for a delayed acknowledgement.
TEST_F(IPDaemonTls, TlsConnectionsSendWithoutDelay) {
  CRV_REQUIRE_PROGRAM(openssl, "openssl");
  DaemonHost host;
  int port = ListenEcho(host);
  ASSERT_GT(port, 0);
  // Stays -1 until the first DataIn, then holds 1 or 0 for TCP_NODELAY at that moment; the < 0
  // check keeps later lines from overwriting it.
  int noDelayAtFirstLine = -1;
  // The echo handler is copied before onEvent is replaced and is called last, so the socket is
  // inspected before the reply is sent.
  auto echo = host.onEvent;
  host.onEvent = [&](int id, void** params, int* lengths) {
    if (id == IPDAEMONS_EVENT_DATAIN && noDelayAtFirstLine < 0) {
      int cid = static_cast<int>(reinterpret_cast<intptr_t>(params[0]));
      std::string handle;
      // Config returns 0 on success and gives the descriptor as decimal text, which std::stoi
      // turns back into an int.
      if (host.Config("ClientSocketHandle[" + std::to_string(cid) + "]", &handle) == 0) {
        int value = -1;
        socklen_t length = sizeof value;
        if (getsockopt(std::stoi(handle), IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0)
          noDelayAtFirstLine = value != 0 ? 1 : 0;
      }
    }
    echo(id, params, lengths);
  };
  std::string setting;
  // Because TcpNoDelay reads "False", a TCP_NODELAY of 1 at the first line can only come from the
  // TLS connection itself.
  ASSERT_EQ(host.Config("TcpNoDelay", &setting), 0);
  EXPECT_EQ(setting, "False");
  TempDir dir;
  PeerProcess client;
  ASSERT_TRUE(StartSClient(client, dir, port, "-tls1_3", "hello\\nbye\\n"));
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == 1; }, 10000))
      << ReadFile(client.log());
  EXPECT_EQ(noDelayAtFirstLine, 1);
}

TEST_F(IPDaemonTls, KeyUpdatesAndRenegotiationRequests) {
  CRV_REQUIRE_PROGRAM(openssl, "openssl");
  struct Case {
    const char* version;
    const char* command;  // s_client's: k / K = TLS 1.3 key update, R = TLS 1.2 renegotiation
    bool goesOn;          // the session carries on; else it is refused and ends
  };
  // A renegotiation the client asks for is refused by the TLS layer (an
  // attacker's cheap way to make the server work); s_client gives up then.
  const Case cases[] = {{"-tls1_3", "k", true}, {"-tls1_3", "K", true}, {"-tls1_2", "R", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    DaemonHost host;
    int port = ListenEcho(host);
    ASSERT_GT(port, 0);
    TempDir dir;
    PeerProcess client;
    // Interactive s_client: a line holding only the letter is its command.
    std::string cmd = std::string("(printf 'one\\n'; sleep 0.5; printf '") + c.command +
                      "\\n'; sleep 0.5; printf 'two\\nbye\\n'; sleep 2) | openssl s_client -connect 127.0.0.1:" +
                      std::to_string(port) + " " + c.version + " -CAfile " + pki_->Path("ca.pem") +
                      " -verify_return_error";
    ASSERT_TRUE(client.Start({"sh", "-c", cmd}, dir.File("s_client.log")));
    ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == 1; }, 10000))
        << ReadFile(client.log());
    ASSERT_TRUE(host.PumpUntil([&] { return !client.Running(); }, 10000));
    std::string log = ReadFile(client.log());
    EXPECT_NE(log.find("echo:one"), std::string::npos) << log;
    // "echo:two" appears only when the session outlived the command.
    EXPECT_EQ(log.find("echo:two") != std::string::npos, c.goesOn) << log;
    // For the refused renegotiation, only the line sent before the command reached the host.
    EXPECT_EQ(host.Received(1, true), c.goesOn ? "one\ntwo\nbye\n" : "one\n");
    auto gone = host.EventsOf(IPDAEMONS_EVENT_DISCONNECTED);
    if (c.goesOn) {
      EXPECT_EQ(gone[0].numbers[1], 0) << gone[0].texts[0];
    } else {
      EXPECT_NE(log.find("no renegotiation"), std::string::npos) << log;
    }
    // Whether the session carried on or was refused, no connection stays open afterwards.
    EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_CONNECTIONCOUNT), 0);
  }
}

TEST_F(IPDaemonTls, ClientCertificatesAndTheHostsVerdict) {
  CRV_REQUIRE_PROGRAM(openssl, "openssl");
  struct Case {
    const char* name;
    const char* version;
    const char* cert;     // "" presents none
    int hostAccept;       // -1 leaves the library's verdict
    intptr_t acceptStart; // the value Accept starts with
    bool served;          // the echo worked
    int error;            // an Error event's code, 0 for none
  };
  // acceptStart is 1 only for the trusted certificate; a hostAccept other than -1 then overrides
  // it. For example, "untrusted, accepted by the host" starts at 0 and the host sets 1, so the
  // echo runs, yet Error 280 is still reported.
  const Case cases[] = {
      {"trusted, TLS 1.2", "-tls1_2", "client", -1, 1, true, 0},
      {"trusted, TLS 1.3", "-tls1_3", "client", -1, 1, true, 0},
      {"trusted, refused by the host", "-tls1_3", "client", 0, 1, false, 0},
      {"untrusted, left refused", "-tls1_2", "client_untrusted", -1, 0, false, 280},
      {"untrusted, accepted by the host", "-tls1_3", "client_untrusted", 1, 0, true, 280},
      {"none offered", "-tls1_3", "", -1, 0, false, 282},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonHost host;
    // With client authentication on, every case expects exactly one SSLClientAuthentication event,
    // even when no certificate is offered.
    ASSERT_EQ(host.SetInt(IPDAEMONS_PROP_SSLAUTHENTICATECLIENTS, 1), 0);
    host.acceptClientCert = c.hostAccept;
    int port = ListenEcho(host);
    ASSERT_GT(port, 0);
    TempDir dir;
    PeerProcess client;
    ASSERT_TRUE(StartSClient(client, dir, port, c.version, "hello\\nbye\\n", c.cert));
    ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == 1; }, 10000))
        << ReadFile(client.log());
    ASSERT_TRUE(host.PumpUntil([&] { return !client.Running(); }, 10000));

    auto auth = host.EventsOf(IPDAEMONS_EVENT_SSLCLIENTAUTHENTICATION);
    ASSERT_EQ(auth.size(), 1u);
    // numbers[0] is the connection id, and numbers[1] is Accept as first reported; texts[3] is
    // printed when it differs.
    EXPECT_EQ(auth[0].numbers[0], 1);
    EXPECT_EQ(auth[0].numbers[1], c.acceptStart) << auth[0].texts[3];
    // A non-empty cert name means a certificate was presented, so its subject and texts[0] can be
    // checked.
    if (*c.cert != '\0') {
      EXPECT_EQ(auth[0].texts[1], "CN=test-client");
      EXPECT_FALSE(auth[0].texts[0].empty());
    }
    if (c.acceptStart == 1) {
      EXPECT_EQ(auth[0].texts[3], "OK");
    }
    std::string log = ReadFile(client.log());
    EXPECT_EQ(log.find("echo:hello") != std::string::npos, c.served) << log;
    EXPECT_EQ(host.Count(IPDAEMONS_EVENT_DATAIN) > 0, c.served);
    auto errors = host.EventsOf(IPDAEMONS_EVENT_ERROR);
    // Only cases with a code look at Error; the rest do not assert that it is absent.
    if (c.error != 0) {
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors[0].numbers[0], c.error) << errors[0].texts[0];
    }
    auto connected = host.EventsOf(IPDAEMONS_EVENT_CONNECTED);
    ASSERT_EQ(connected.size(), 1u);
    // A refused client ends as a failed handshake.
    EXPECT_EQ(connected[0].numbers[1], c.served ? 0 : -1);
  }
}

TEST_F(IPDaemonTls, HandshakesThatGoWrong) {
  struct Case {
    const char* name;
    std::string bytes;  // what the client sends before it closes
    bool waitForServerClose;
    std::string errorText;  // the start of the first Error's text
  };
  // All three cases report Error code 276, but the two early closes share one text prefix while
  // plain text gets a different one.
  const Case cases[] = {
      {"close in the middle of a record", std::string("\x16\x03\x01\x00\xff\x01", 6), false,
       "[cid 1] error during handshake[1]: 0x"},
      {"close before any byte", "", false, "[cid 1] error during handshake[1]: 0x"},
      {"plain text instead of TLS", "GET / HTTP/1.0\r\n\r\n", true, "Error handshaking with connection #1 (code 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonHost host;
    int port = ListenEcho(host);
    ASSERT_GT(port, 0);
    RawClient client;
    ASSERT_TRUE(client.Connect(port));
    // Two statuses, established and then waiting, mean the server has entered its handshake before
    // the client sends anything.
    ASSERT_TRUE(host.PumpUntil([&] { return StatusesOf(host, 1).size() == 2; }));
    if (!c.bytes.empty()) {
      ASSERT_TRUE(client.Write(c.bytes));
    }
    // For plain text the server closes on its own, so the test waits for that; otherwise the
    // client closes after PumpFor(20).
    if (c.waitForServerClose) {
      ASSERT_TRUE(client.WaitForClose(host));
    } else {
      host.PumpFor(20);
      client.Close();
    }
    ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == 1; }));
    auto errors = host.EventsOf(IPDAEMONS_EVENT_ERROR);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].numbers[0], 276);
    EXPECT_EQ(errors[0].texts[0].rfind(c.errorText, 0), 0u) << errors[0].texts[0];
    auto connected = host.EventsOf(IPDAEMONS_EVENT_CONNECTED);
    ASSERT_EQ(connected.size(), 1u);
    // The failed handshake also shows as -1 in Connected, with the handshake error text.
    EXPECT_EQ(connected[0].numbers[1], -1);
    EXPECT_EQ(connected[0].texts[0].rfind("[cid 1] error during handshake[1]: 0x", 0), 0u);
    EXPECT_EQ(host.GetInt(IPDAEMONS_PROP_CONNECTIONCOUNT), 0);
    EXPECT_EQ(host.Count(IPDAEMONS_EVENT_DATAIN), 0u);
  }
}

// Opens a blocking loopback TCP connection and returns its descriptor, or -1 when connect fails.
int ConnectBlocking(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one byte at a time so nothing past the newline is consumed, leaving the server's TLS bytes
// in the socket for ScriptedTls. If recv ends or fails first, it returns the partial line without
// a newline.
std::string ReadPlainLine(int fd) {
  std::string line;
  char ch;
  while (::recv(fd, &ch, 1, 0) == 1) {
    line += ch;
    if (ch == '\n') break;
  }
  return line;
}

TEST_F(IPDaemonTls, StartSslOnAPlainConnection) {
  DaemonHost host;
  // With this start mode a connection begins as plain text, and TLS comes up only through
  // StartSSL, which is why Connected fires twice below.
  ASSERT_EQ(host.SetInt(IPDAEMONS_PROP_SSLSTARTMODE, 2), 0);
  ASSERT_EQ(host.SetBytes(IPDAEMONS_PROP_DEFAULTEOL, "\n"), 0);
  int startResult = -1, secondStart = -1;
  host.onEvent = [&](int id, void** params, int* lengths) {
    if (id != IPDAEMONS_EVENT_DATAIN) return;
    int cid = static_cast<int>(reinterpret_cast<intptr_t>(params[0]));
    std::string text(static_cast<const char*>(params[1]), static_cast<size_t>(lengths[1]));
    // "go ahead" is queued before StartSSL, so it leaves as plain text; the second StartSSL on the
    // same connection must return 284.
    if (text == "STARTTLS") {
      host.SendLine(cid, "go ahead");
      startResult = host.StartSSL(cid);
      secondStart = host.StartSSL(cid);
      return;
    }
    host.SendLine(cid, "secure:" + text);
  };
  ASSERT_EQ(host.SetInt(IPDAEMONS_PROP_SSLCERTSTORETYPE, 6), 0);
  ASSERT_EQ(host.SetBytes(IPDAEMONS_PROP_SSLCERTSTORE, pki_->Path("server.bundle.pem")), 0);
  ASSERT_EQ(host.SetText(IPDAEMONS_PROP_SSLCERTSUBJECT, "*"), 0);
  ASSERT_EQ(host.SetText(IPDAEMONS_PROP_LOCALHOST, "127.0.0.1"), 0);
  ASSERT_EQ(host.SetInt(IPDAEMONS_PROP_LISTENING, 1), 0) << host.LastError();
  // LocalPort is read only after Listening succeeds, since that is when the port is bound.
  int port = static_cast<int>(host.GetInt(IPDAEMONS_PROP_LOCALPORT));

  ClientTlsContext context(pki_->Path("ca.pem"));
  ASSERT_TRUE(context.ok());
  std::atomic<bool> done{false};
  std::string greeting, reply;
  // The client runs on its own thread because the host handles events only while PumpUntil runs on
  // this one.
  std::thread client([&] {
    int fd = ConnectBlocking(port);
    if (fd < 0) {
      done = true;
      return;
    }
    ::send(fd, "STARTTLS\n", 9, MSG_NOSIGNAL);
    greeting = ReadPlainLine(fd);
    {
      // The TLS object is scoped so that it is destroyed before the descriptor it uses is closed.
      ScriptedTls tls(context.get(), fd, false);
      if (tls.Handshake() && tls.Write("secret\n") && tls.Flush()) reply = tls.ReadLine();
    }
    ::close(fd);
    done = true;
  });
  // The thread is joined before the assert, so a failed wait cannot return while the thread still
  // uses the captured locals.
  bool finished = host.PumpUntil([&] { return done.load(); }, 10000);
  client.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(greeting, "go ahead\r\n");
  EXPECT_EQ(startResult, 0);
  EXPECT_EQ(secondStart, 284);
  EXPECT_EQ(reply, "secure:secret\r\n");
  auto connected = host.EventsOf(IPDAEMONS_EVENT_CONNECTED);
  // Connected once for the plain connection, once when TLS came up.
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected[1].numbers[1], 0);
}

TEST_F(IPDaemonTls, FiftySessionsAtOnce) {
  DaemonHost host;
  int port = ListenEcho(host);
  ASSERT_GT(port, 0);
  ClientTlsContext context(pki_->Path("ca.pem"));
  ASSERT_TRUE(context.ok());
  constexpr int kClients = 50;
  std::atomic<int> finished{0};
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // Each thread writes only replies[i], so the threads share no written element.
    threads.emplace_back([&, i] {
      int fd = ConnectBlocking(port);
      if (fd >= 0) {
        ScriptedTls tls(context.get(), fd, false);
        if (tls.Handshake() && tls.Write("n" + std::to_string(i) + "\n") && tls.Flush()) replies[i] = tls.ReadLine();
        ::close(fd);
      }
      // The counter goes up even when a connect or handshake fails, so the pump still ends and the
      // reply checks report the failure.
      ++finished;
    });
  }
  bool all = host.PumpUntil([&] { return finished.load() == kClients; }, 30000);
  for (auto& t : threads) t.join();
  ASSERT_TRUE(all);
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(replies[i], "echo:n" + std::to_string(i) + "\r\n") << i;
  // Each session closes its socket after one reply, so all fifty Disconnected events must arrive.
  ASSERT_TRUE(host.PumpUntil([&] { return host.Count(IPDAEMONS_EVENT_DISCONNECTED) == kClients; }));
  EXPECT_EQ(host.Count(IPDAEMONS_EVENT_ERROR), 0u);
}

}  // namespace
}  // namespace crv::test
