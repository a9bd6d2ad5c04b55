// The shared protocol client against scripted servers that check every line
// they receive: each SASL exchange the mail clients use, in both places a
// first response can travel, with every answer masked in the trace and in
// the traffic recording, and credentials that would break a line refused
// before anything is sent.
#include "text/protocol_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/config.h"
#include "support/net/scripted_line_peer.h"
#include "support/peer_process.h"

namespace crv::test {
namespace {

using text::InitialResponse;
using text::Protocol;
using text::ProtocolClient;

// Keeps each trace line as direction, colon, text. The tests read the "0:" lines as the ones the
// client sent, for example "0:RCPT TO:<nobody@localhost>". Every other event is ignored.
struct TraceSink : text::TextClientSink {
  std::vector<std::string> trace;  // "direction:line"

  void FireProtocolTrace(int direction, std::string_view line) override {
    trace.push_back(std::to_string(direction) + ":" + std::string(line));
  }
  void FireConnected(Rc, std::string_view) override {}
  void FireConnectionStatus(std::string_view, Rc, std::string_view) override {}
  void FireDisconnected(Rc, std::string_view) override {}
  void FireError(Rc, std::string_view) override {}
  void FireReadyToSend() override {}
  void FireSSLServerAuthentication(std::string_view, std::string_view, std::string_view, std::string_view,
                                   bool&) override {}
  void FireSSLStatus(std::string_view) override {}
};

// WithSink is listed before ProtocolClient among Client's bases, so C++ constructs the sink first.
// The reference Client hands to ProtocolClient's constructor therefore points at a finished
// object.
struct WithSink {
  TraceSink sink;
};

class Client : public WithSink, public ProtocolClient {
 public:
  // Every test client uses a five-second timeout and SSL start mode 3.
  explicit Client(Protocol protocol) : ProtocolClient(sink, protocol) {
    SetTimeout(5);
    SetSSLStartMode(3);
  }
  // Always connects to localhost. The deadline is started just before Open, and Open gets two
  // empty arguments.
  Rc OpenOn(int port) {
    SetRemoteHost("localhost");
    SetRemotePort(port);
    StartDeadline();
    return Open({}, {});
  }
  // Turns on traffic recording to the given path through a config request. The answer text is
  // discarded; only the result code is returned.
  Rc Record(const std::string& path) {
    std::string value;
    ConfigAnswer answer(value);
    return Config(ParseConfigRequest("RecordToFile=" + path), answer);
  }
};

std::string B64(std::string_view text) { return Base64Encode(text); }
// A decoding failure is a non-fatal expectation, and whatever was decoded is still returned.
std::string Unb64(std::string_view text) {
  std::string out;
  EXPECT_EQ(Base64Decode(text, out), 0);
  return out;
}

constexpr const char* kPassword = "s3cret-Pass";

struct SaslCase {
  const char* name;
  Protocol protocol;
  const char* greeting;
  // The exchange: answers keyed by what the server expects to receive.
  std::vector<std::pair<std::string, std::string>> dialogue;
  // The client call that drives the exchange. Its result code is checked against 0.
  std::function<Rc(Client&)> run;
};

// The expected lines are built with B64, so each dialogue step holds the exact Base64 the client
// must send. The PLAIN messages are made with explicit lengths because they contain NUL bytes. For
// example, std::string("admin\0tim\0", 10) keeps all 10 bytes, whereas a plain C string would stop
// at "admin".
std::vector<SaslCase> SaslCases() {
  const std::string cramChallenge = "<1896.697170952@postoffice.reston.mci.net>";
  return {
      {"LoginAsThreeLines", Protocol::kSmtp, "220 ready\r\n",
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"}, {B64("tim"), "334 UGFzc3dvcmQ6\r\n"}, {B64(kPassword), "235 ok\r\n"}},
       [](Client& c) { return c.AuthLogin("AUTH LOGIN", {.user = "tim", .password = kPassword, .authorizationIdentity = {}}); }},
      {"PlainOnTheCommandLine", Protocol::kSmtp, "220 ready\r\n",
       {{"AUTH PLAIN " + B64(std::string("admin\0tim\0", 10) + kPassword), "235 ok\r\n"}},
       [](Client& c) {
         // The initial response goes on the command line. The server therefore expects the whole
         // PLAIN message after "AUTH PLAIN " as a single line and answers with success at once.
         return c.AuthPlain("AUTH PLAIN", {.user = "tim", .password = kPassword, .authorizationIdentity = "admin"},
                            InitialResponse::kOnCommandLine);
       }},
      {"PlainOnItsOwnLine", Protocol::kPop3, "+OK ready\r\n",
       {{"AUTH PLAIN", "+ \r\n"}, {B64(std::string("\0tim\0", 5) + kPassword), "+OK welcome\r\n"}},
       [](Client& c) {
         // The response goes on its own line. The server first sends an empty "+ " challenge, then
         // receives the message alone. With no authorization identity the message starts with a
         // NUL, as in "\0tim\0" plus the password.
         return c.AuthPlain("AUTH PLAIN", {.user = "tim", .password = kPassword, .authorizationIdentity = {}}, InitialResponse::kOwnLine);
       }},
      // The known answer of RFC 2195.
      {"CramMd5", Protocol::kSmtp, "220 ready\r\n",
       {{"AUTH CRAM-MD5", "334 " + B64(cramChallenge) + "\r\n"},
        {B64("tim b913a602c7eda7a495b4e6e7334d3890"), "235 ok\r\n"}},
       [](Client& c) { return c.AuthCramMd5("AUTH CRAM-MD5", {.user = "tim", .password = "tanstaaftanstaaf", .authorizationIdentity = {}}); }},
  };
}

class Sasl : public ::testing::TestWithParam<SaslCase> {};

// The scripted server accepts only the expected lines, in order. Any other line, or QUIT before
// the last step, is recorded as unexpected and closes the connection. A QUIT after the last step
// closes quietly. step counts the lines consumed, so it must equal the dialogue length at the end.
TEST_P(Sasl, ExchangeAsTheServerExpectsWithEveryAnswerMasked) {
  const SaslCase& c = GetParam();
  size_t step = 0;
  std::vector<std::string> unexpected;
  ScriptedLinePeer peer(
      [&](const std::string& line) -> std::string {
        if (step == c.dialogue.size() && line == "QUIT") return "<close>";
        if (step >= c.dialogue.size() || line != c.dialogue[step].first) {
          unexpected.push_back(line);
          return "<close>";
        }
        return c.dialogue[step++].second;
      },
      c.greeting);
  TempDir dir;
  Client client(c.protocol);
  ASSERT_EQ(client.Record(dir.File("traffic.exp")), 0);
  ASSERT_EQ(client.OpenOn(peer.port()), 0) << client.error().text;
  EXPECT_EQ(c.run(client), 0) << client.error().text;
  client.Close();
  peer.Received();
  // gtest evaluates the streamed message only when the expectation fails. front() is therefore
  // read only when the list is not empty.
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_EQ(step, c.dialogue.size());

  // Only the introducing command is shown; every answer is "****".
  for (const std::string& line : client.sink.trace) {
    // Only the lines the client sent are checked. Each must be the mask, an AUTH command or QUIT,
    // and none may hold the Base64 user name.
    if (!line.starts_with("0:")) continue;
    EXPECT_TRUE(line == "0:****" || line.starts_with("0:AUTH ") || line == "0:QUIT") << line;
    EXPECT_EQ(line.find(B64("tim")), std::string::npos) << line;
  }
  const std::string recording = ReadFile(dir.File("traffic.exp"));
  EXPECT_NE(recording.find("****"), std::string::npos) << recording;
  // An AUTH line with no space after position 4 is only the introducing command, such as "AUTH
  // LOGIN", and may be recorded. Every other expected line must be absent. For "AUTH PLAIN
  // <base64>" the search from position 5 finds the space at 10, so that line is checked too.
  for (const auto& [received, answer] : c.dialogue) {
    if (!received.starts_with("AUTH") || received.find(' ', 5) != std::string::npos) {
      EXPECT_EQ(recording.find(received), std::string::npos) << "recorded in the clear: " << received;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, Sasl, ::testing::ValuesIn(SaslCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// The server sends the challenge, gets the client's response, and then sends rspauth. The client
// must answer that proof with an empty line before the server's +OK. lines[2] being empty shows
// this.
TEST(ProtocolClientSasl, DigestMd5AnswersTheServersProofWithAnEmptyLine) {
  std::vector<std::string> lines;
  ScriptedLinePeer peer(
      [&](const std::string& line) -> std::string {
        lines.push_back(line);
        switch (lines.size()) {
          case 1:
            // A fixed challenge. The test then checks only response fields that do not depend on
            // the computed digest.
            return "+ " + B64(R"(realm="",nonce="OA6MG9tEQGm2hh",qop="auth",charset=utf-8,algorithm=md5-sess)") +
                   "\r\n";
          case 2:
            return "+ " + B64("rspauth=ea40f60335c427b5527b84dbabcdfffd") + "\r\n";
          case 3:
            return "+OK logged in\r\n";
          default:
            return "+OK\r\n";
        }
      },
      "+OK ready\r\n");
  Client client(Protocol::kPop3);
  ASSERT_EQ(client.OpenOn(peer.port()), 0) << client.error().text;
  EXPECT_EQ(client.AuthDigestMd5("AUTH DIGEST-MD5", "pop/localhost", {.user = "alice", .password = kPassword, .authorizationIdentity = {}}), 0)
      << client.error().text;
  client.Close();
  peer.Received();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "AUTH DIGEST-MD5");
  const std::string response = Unb64(lines[1]);
  EXPECT_NE(response.find(R"(username="alice")"), std::string::npos) << response;
  EXPECT_NE(response.find(R"(digest-uri="pop/localhost")"), std::string::npos) << response;
  // The trailing comma pins the value to exactly "auth" inside the comma-separated response.
  EXPECT_NE(response.find("qop=auth,"), std::string::npos) << response;
  EXPECT_EQ(lines[2], "");
}

// Each bad value is six bytes built with an explicit length, which "al\0ice" needs. The LOGIN
// user, the PLAIN password and a plain Execute argument must each fail with 10022, and the peer
// must receive nothing at all.
TEST(ProtocolClientSasl, CredentialsThatWouldBreakALineAreRefusedBeforeAnythingIsSent) {
  for (const char* bad : {"al\rice", "al\nice", "al\0ice"}) {
    const std::string user(bad, 6);
    // The peer would answer any line with a continuation, so an empty Received() proves no command
    // left the client.
    ScriptedLinePeer peer([](const std::string&) { return std::string("334 go on\r\n"); });
    Client client(Protocol::kSmtp);
    ASSERT_EQ(client.OpenOn(peer.port()), 0) << client.error().text;
    EXPECT_EQ(client.AuthLogin("AUTH LOGIN", {.user = user, .password = kPassword, .authorizationIdentity = {}}), 10022);
    EXPECT_EQ(client.AuthPlain("AUTH PLAIN", {.user = "alice", .password = user, .authorizationIdentity = {}}, InitialResponse::kOnCommandLine),
              10022);
    EXPECT_EQ(client.Execute("USER", user), 10022);
    client.DisconnectNow();
    EXPECT_EQ(peer.Received(), "");
  }
}

TEST(ProtocolClient, AFailedReplyCarriesTheProtocolsCodeAndTextAndIsKeptAsTheLastReply) {
  // Every command gets this failure reply.
  ScriptedLinePeer peer([](const std::string&) { return std::string("550 5.1.1 no such user\r\n"); });
  Client client(Protocol::kSmtp);
  ASSERT_EQ(client.OpenOn(peer.port()), 0) << client.error().text;
  // The reply's error code maps to 161. The error text wraps the reply as "SMTP protocol error. "
  // plus the reply plus ".". lastReply holds the reply without its CR LF.
  EXPECT_EQ(client.Execute("RCPT TO:<nobody@localhost>"), 161);
  EXPECT_EQ(client.error().text, "SMTP protocol error. 550 5.1.1 no such user.");
  EXPECT_EQ(client.lastReply(), "550 5.1.1 no such user");
  client.DisconnectNow();
  EXPECT_EQ(peer.Received(), "RCPT TO:<nobody@localhost>\r\n");
  // A failing command still appears in the trace as sent.
  EXPECT_NE(std::find(client.sink.trace.begin(), client.sink.trace.end(), "0:RCPT TO:<nobody@localhost>"),
            client.sink.trace.end());
}

}  // namespace
}  // namespace crv::test
