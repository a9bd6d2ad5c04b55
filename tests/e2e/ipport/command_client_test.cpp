// The command/response engine under a small line protocol of the test's own
// (SMTP's reply rule), against scripted peers on loopback: one line handed
// over at a time, arguments that would smuggle a command in, the busy rule
// and the interrupt from an event, log-out, and TLS started by command.
#include "text/command_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "ipport_peers.h"
#include "support/net/one_shot_server.h"
#include "support/net/scripted_line_peer.h"
#include "support/peer_process.h"
#include "text/protocol_constants.h"
#include "text/reply_reader.h"

namespace crv::test {
namespace {

using text::CommandClient;

// What the line client's host hears of the connection: the errors are kept.
struct LineEvents : net::ConnectionSink {
  std::vector<std::string> errors;  // "code:description"

  void FireConnected(Rc, std::string_view) override {}
  void FireConnectionStatus(std::string_view, Rc, std::string_view) override {}
  void FireDisconnected(Rc, std::string_view) override {}
  void FireError(Rc code, std::string_view description) override {
    errors.push_back(std::to_string(code) + ":" + std::string(description));
  }
  void FireReadyToSend() override {}
  void FireSSLServerAuthentication(std::string_view, std::string_view, std::string_view, std::string_view,
                                   bool& accept) override {
    accept = true;
  }
  void FireSSLStatus(std::string_view) override {}
};

// The events live before the connection that reports to them.
struct WithLineEvents {
  LineEvents events;
};

// A line protocol as one is written on CommandClient: it overrides only what
// it acts on (Connected and Disconnected, to report them its way, and the
// received data); everything else reaches the sink through the layers below.
class LineClient : private WithLineEvents, public CommandClient {
 public:
  using WithLineEvents::events;

  LineClient() : CommandClient(events) {
    SetTimeout(5);
    SetSSLStartMode(3);
    SetSSLEnabled(false);
    SetEOL("\r\n");
  }

  // One command and its complete reply by the SMTP rule; every line read is
  // traced as received (direction 1).
  Rc Execute(std::string_view command, std::string_view argument = {}) {
    if (!command.empty()) FireProtocolTrace(0, std::string(command));
    Rc rc = SendCommand(command, argument);
    text::ReplyReader reader(text::Protocol::kSmtp);
    reader.Begin();
    while (rc == kOk) {
      reader.Feed(replyLine());
      FireProtocolTrace(1, replyLine());
      if (reader.complete()) return reader.code() == kOk ? kOk : error().Fail(reader.code(), reader.errorText());
      rc = WaitReplyLine();
    }
    return rc;
  }

  Rc Open(int port) {
    SetRemoteHost("localhost");
    SetRemotePort(port);
    StartDeadline();
    return OpenControlConnection(
        text::ConstantsOf(text::Protocol::kSmtp), [this] { return Execute(""); },
        [this] { return Execute("STARTTLS"); });
  }

  std::vector<std::string> trace;       // "direction:text"
  std::vector<std::string> dataIn;
  std::vector<uint64_t> progress;   // totals the chunked send reported
  uint64_t stopAt = 0;              // a progress total that stops the send (0: never)
  std::function<void(const std::string&)> onData;

 protected:
  Rc OnProgress(uint64_t totalSent) override {
    progress.push_back(totalSent);
    return stopAt != 0 && totalSent >= stopAt ? 42 : kOk;
  }
  void FireProtocolTrace(int direction, std::string_view text) override {
    trace.push_back(std::to_string(direction) + ":" + std::string(text));
  }
  void FireConnected(Rc code, std::string_view description) override {
    CommandClient::FireConnected(code, description);
    ReportConnected(text::ConstantsOf(text::Protocol::kSmtp), code, description);
  }
  void FireDisconnected(Rc code, std::string_view description) override {
    CommandClient::FireDisconnected(code, description);
    ReportDisconnected(text::ConstantsOf(text::Protocol::kSmtp), code, description);
  }
  void FireDataIn(char* bytes, size_t count, bool eol) override {
    dataIn.emplace_back(bytes, count);
    NoteDataIn(bytes, count, eol);
    if (onData) onData(dataIn.back());
  }
};

TEST(CommandClient, ConnectionOutcomesReachTheHostAsTraceOrError) {
  {
    LineClient client;
    int port = FreeLoopbackPort();
    EXPECT_EQ(client.Open(port), 10061);
    EXPECT_EQ(client.events.errors, (std::vector<std::string>{"162:Failed to connect: Connection refused"}));
  }
  ScriptedLinePeer peer([](const std::string&) { return std::string("<close>"); });
  LineClient client;
  ASSERT_EQ(client.Open(peer.port()), 0) << client.error().text;
  EXPECT_EQ(client.trace, (std::vector<std::string>{"2:Connecting to mail server.", "2:Connected.", "1:220 ready"}));
  client.trace.clear();
  EXPECT_EQ(client.Execute("QUIT"), 301);
  EXPECT_EQ(client.trace, (std::vector<std::string>{"0:QUIT", "2:Disconnected."}));
  EXPECT_TRUE(client.events.errors.empty());
  peer.Received();
}

TEST(CommandClient, ArgumentsCarryingLineBreaksAreRefusedAndNothingIsSent) {
  ScriptedLinePeer peer([](const std::string&) { return std::string("250 ok\r\n"); });
  LineClient client;
  ASSERT_EQ(client.Open(peer.port()), 0) << client.error().text;
  for (const std::string& bad :
       std::vector<std::string>{"a\r\nRCPT TO:<x>", "a\nb", "a\rb", std::string("a\0b", 3)}) {
    client.ClearError();
    EXPECT_EQ(client.Execute("MAIL", bad), text::kErrLineBreakInArgument);
    EXPECT_EQ(client.error().text, text::kTextLineBreakInArgument);
  }
  ASSERT_EQ(client.Execute("NOOP", "fine"), 0) << client.error().text;
  client.DisconnectNow();
  EXPECT_EQ(peer.Received(), "NOOP fine\r\n");
}

TEST(CommandClient, LinesArrivingTogetherAreHandedOverOneAtATime) {
  ScriptedLinePeer peer([](const std::string&) { return std::string("250-first\r\n250-second\r\n250 last\r\n"); });
  LineClient client;
  ASSERT_EQ(client.Open(peer.port()), 0) << client.error().text;
  client.trace.clear();
  ASSERT_EQ(client.Execute("EHLO", "me"), 0) << client.error().text;
  EXPECT_EQ(client.trace, (std::vector<std::string>{"0:EHLO", "1:250-first", "1:250-second", "1:250 last"}));
  // A second command gets its own reply, not a leftover line.
  client.trace.clear();
  ASSERT_EQ(client.Execute("NOOP"), 0);
  EXPECT_EQ(client.trace, (std::vector<std::string>{"0:NOOP", "1:250-first", "1:250-second", "1:250 last"}));
  client.DisconnectNow();
  peer.Received();
}

// Log-out: a server that leaves right after its reply, or without replying,
// is no reason for the forced-disconnect message.
struct LogOutCase {
  const char* name;
  std::string quitAnswer;  // "<close>": the server closes without a reply
  Rc quitCode;
};

class CommandClientLogOut : public ::testing::TestWithParam<LogOutCase> {};

TEST_P(CommandClientLogOut, ClosesWithoutForcedDisconnectMessage) {
  const LogOutCase& c = GetParam();
  ScriptedLinePeer peer([&](const std::string& line) { return line == "QUIT" ? c.quitAnswer : "250 ok\r\n"; });
  LineClient client;
  ASSERT_EQ(client.Open(peer.port()), 0) << client.error().text;
  Rc quit = -1;
  EXPECT_EQ(client.CloseControlConnection(text::ConstantsOf(text::Protocol::kSmtp), [&] {
    quit = client.Execute("QUIT");
    return quit;
  }),
            0);
  EXPECT_EQ(quit, c.quitCode);
  EXPECT_FALSE(client.socketOpen());
  for (const auto& t : client.trace) EXPECT_EQ(t.find("Forcing"), std::string::npos) << t;
  peer.Received();
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandClientLogOut,
                         ::testing::Values(LogOutCase{"ReplyThenClose", "221 bye\r\n", 0},
                                           LogOutCase{"CloseWithoutReply", "<close>", 301}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(CommandClient, RefusedQuitIsReportedAsForcedDisconnect) {
  ScriptedLinePeer peer([](const std::string& line) { return line == "QUIT" ? "500 no\r\n" : "250 ok\r\n"; });
  LineClient client;
  ASSERT_EQ(client.Open(peer.port()), 0) << client.error().text;
  client.CloseControlConnection(text::ConstantsOf(text::Protocol::kSmtp), [&] { return client.Execute("QUIT"); });
  // The refusal is traced, then the connection closes all the same.
  std::vector<std::string> tail(client.trace.end() - 3, client.trace.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"1:500 no", "2:Forcing disconnection from mail server.", "2:Disconnected."}));
  EXPECT_FALSE(client.socketOpen());
  peer.Received();
}

TEST(CommandClient, ChunkedSendReportsProgressAfterEachPieceAndStopsWhenAsked) {
  std::string received;
  OneShotServer peer([&](int fd) { received = ReadUntilClosed(fd); });
  LineClient client;
  client.SetRemoteHost("127.0.0.1");
  client.SetRemotePort(peer.port());
  client.StartDeadline();
  ASSERT_EQ(client.ConnectAndWait(), 0) << client.error().text;
  ASSERT_EQ(client.SendChunked("0123456789", 4), 0);
  EXPECT_EQ(client.progress, (std::vector<uint64_t>{4, 8, 10}));
  // A hook that answers non-zero ends the send with its code.
  client.progress.clear();
  client.stopAt = 4;
  EXPECT_EQ(client.SendChunked("abcdefghij", 4), 42);
  EXPECT_EQ(client.progress, (std::vector<uint64_t>{4}));
  client.DisconnectNow();
  peer.Join();
  EXPECT_EQ(received, "0123456789abcd");
}

TEST(CommandClient, BusyRuleRefusesASecondActionAndTheInterruptEndsTheFirst) {
  ScriptedLinePeer peer([](const std::string& line) {
    // A preliminary reply and then silence: the command waits for its final reply.
    return line == "WAIT" ? std::string("100 working\r\n") : std::string("250 ok\r\n");
  });
  LineClient client;
  const auto& smtp = text::ConstantsOf(text::Protocol::kSmtp);
  ASSERT_EQ(client.Open(peer.port()), 0) << client.error().text;
  Rc nested = -1;
  std::string nestedText;
  client.onData = [&](const std::string& line) {
    if (line != "100 working") return;
    nested = client.RunAction(smtp, 2, [&] { return client.Execute("NOOP"); });
    nestedText = client.error().text;
    client.RunAction(smtp, text::kActionInterrupt, [&] { return client.Interrupt(); });
  };
  Rc rc = client.RunAction(smtp, 1, [&] { return client.Execute("WAIT"); });
  EXPECT_EQ(nested, smtp.busyCode);
  EXPECT_EQ(nestedText, "Busy performing current action.");
  EXPECT_EQ(rc, 301);
  EXPECT_EQ(client.error().text, "Interrupted.");
  EXPECT_EQ(client.currentAction(), 0);
  client.DisconnectNow();
  EXPECT_EQ(peer.Received(), "WAIT\r\n");
}

TEST(CommandClient, StartTlsDropsPlainBytesSentAfterTheGoAhead) {
  CRV_REQUIRE_PROGRAM(python3, "python3");
  CRV_REQUIRE_PROGRAM(openssl, "openssl");
  StartTlsServer server;
  std::string failure;
  ASSERT_TRUE(server.Start(failure, {.greeting = "220 ready", .afterGoAhead = "250 injected\r\n", .speaksTls = true})) << failure;
  LineClient client;
  client.SetSSLStartMode(2);
  ASSERT_EQ(client.Open(server.port()), 0) << client.error().text;
  EXPECT_TRUE(client.sslEnabled());
  ASSERT_EQ(client.Execute("NOOP"), 161) << "the reply must come over TLS, not the injected line";
  EXPECT_EQ(client.error().text, "SMTP protocol error. secure:NOOP.");
  for (const auto& d : client.dataIn) EXPECT_EQ(d.find("injected"), std::string::npos);
  client.DisconnectNow();
}

TEST(CommandClient, StartTlsThatFailsClosesTheConnection) {
  CRV_REQUIRE_PROGRAM(python3, "python3");
  CRV_REQUIRE_PROGRAM(openssl, "openssl");
  StartTlsServer server;
  std::string failure;
  ASSERT_TRUE(server.Start(failure, {.greeting = "220 ready", .afterGoAhead = "", .speaksTls = false})) << failure;
  LineClient client;
  client.SetSSLStartMode(2);
  EXPECT_NE(client.Open(server.port()), 0);
  EXPECT_FALSE(client.socketOpen());
  EXPECT_FALSE(client.IsConnected());
  // Nothing goes out in plain text afterwards.
  EXPECT_NE(client.Execute("AUTH", "PLAIN secret"), 0);
}

}  // namespace
}  // namespace crv::test
