// The firewall tunnel driven through a recording owner: the exact request
// bytes of every type, every way a proxy can refuse, replies split or joined
// with the server's first bytes, the NTLM and Negotiate exchanges over a
// scripted package, and what happens to the connection on each outcome.
#include "net/firewall_tunnel.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "formats/base64.h"
#include "platform/auth/security_context.h"
#include "platform/sock.h"
#include "recording_owner.h"

namespace crv::net {
namespace {

using test::RecordingOwner;
using Kind = RecordingOwner::Kind;
using namespace std::string_literals;
using namespace platform::auth;

// An authentication package that answers from a script.
struct PackageScript {
  // NextToken pops one answer per call. A test must script one answer per token the tunnel will
  // ask for. When the deque is empty, NextToken returns through Fail with kSecInvalidToken, so an
  // extra call shows up as a failed attempt.
  std::deque<std::pair<SecStatus, std::string>> tokens;  // answers to NextToken, in order
  // Filled by AcquireCredentials with the identity the tunnel built, so tests can check how the
  // user name was split: "DOM\\alice" comes out as domain "DOM" and user "alice".
  std::string user, domain, password;
  // One entry per NextToken call, stored before the script is read. A call that then fails still
  // shows which challenge and which target it was given.
  std::vector<std::string> inputs, targets;
  // Every package name the fixture's factory was asked for, in order, including names it refused.
  std::vector<std::string> opened;
};

// Holds only a reference to the fixture's PackageScript, so the script must outlive every package
// the tunnel opens. Answers queued for one attempt stay visible if the tunnel opens a new package.
class ScriptedPackage : public SecurityContext {
 public:
  explicit ScriptedPackage(PackageScript& s) : s_(s) {}
  // Records the identity and always reports kSecOk, so credential setup never ends an attempt in
  // these tests.
  SecStatus AcquireCredentials(const Identity& id) override {
    s_.user = id.user, s_.domain = id.domain, s_.password = id.password;
    return kSecOk;
  }
  // The target and input are recorded first, then one scripted answer is consumed; the token text
  // becomes the output as it stands.
  SecStatus NextToken(std::string_view target, std::string_view input, std::string& output) override {
    s_.inputs.emplace_back(input);
    s_.targets.emplace_back(target);
    // Running out of script is a failure and not a default token, so a test that expects fewer
    // rounds fails loudly.
    if (s_.tokens.empty()) return Fail(kSecInvalidToken, "script ran out");
    // `auto` without a reference copies the front pair, which has to happen before pop_front
    // destroys that element.
    auto [status, token] = s_.tokens.front();
    s_.tokens.pop_front();
    output = token;
    // Failure statuses go through Fail; kSecOk and kSecContinueNeeded come back unchanged. In both
    // cases output already holds the scripted token.
    return IsFailure(status) ? Fail(status) : status;
  }
  // Message protection is not scripted: both Wrap and Unwrap report kSecUnsupportedFunction.
  SecStatus Wrap(std::string_view, bool, std::uint32_t, std::string&) override { return kSecUnsupportedFunction; }
  SecStatus Unwrap(std::string_view, std::uint32_t, std::string&, bool&) override { return kSecUnsupportedFunction; }

 private:
  // A reference and not a copy, so the fixture reads what the package recorded.
  PackageScript& s_;
};

// Answers every name from a table; anything else is "Host not found".
class TableResolver : public platform::sock::Resolver {
 public:
  // Maps a host name to numeric address text that ParseNumeric reads for the requested family.
  std::map<std::string, std::string> table;
  // An unknown name yields kWsaHostNotFound, which the tunnel reports as "[11001] Host not found".
  // Text that does not parse yields kWsaNoData. Otherwise exactly one address is appended to out.
  int Resolve(const std::string& host, int family, std::vector<platform::sock::Address>& out) override {
    auto it = table.find(host);
    if (it == table.end()) return platform::sock::kWsaHostNotFound;
    platform::sock::Address a;
    if (!platform::sock::ParseNumeric(it->second, family, a)) return platform::sock::kWsaNoData;
    out.push_back(a);
    return 0;
  }
};

// Tokens and challenges travel base64-encoded in the headers, so expected requests and fed replies
// are built with this helper from plain token names.
std::string B64(std::string_view s) { return formats::Base64Encode(s); }

// Drives one FirewallTunnel against a RecordingOwner that records sends and callbacks as events.
// Each test sets the owner's remote host and port, opens with a type, then feeds proxy replies.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_.table = {{"localhost", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"}, {"socks-target.test", "192.0.2.9"}};
    // Installed in SetUp and removed in TearDown, so the table never reaches another test.
    platform::sock::SetResolverForTesting(&resolver_);
  }
  void TearDown() override { platform::sock::SetResolverForTesting(nullptr); }

  // Completes the TCP connection to the firewall and returns what the tunnel
  // sent first.
  std::string Open(int type) {
    // The type is set before completion because completion is where the tunnel sends its first,
    // type-specific request. SetType also resets the port to the type's default.
    tunnel_.SetType(type);
    // Cleared first so that Sent() returns only this attempt's first request. Tests call Open many
    // times on the same tunnel and owner.
    owner_.Clear();
    // Code 0 means the TCP connection to the firewall succeeded. A nonzero code is passed on
    // unchanged, as FailedConnectionToTheFirewallPassesItsErrorOn shows.
    tunnel_.OnConnectionCompleted(0);
    return owner_.Sent();
  }
  // Passes false for the flag that says the owner cut these bytes at its end of line.
  // LinesFramedByTheOwnerGetTheirEndOfLineBack covers the true case.
  void Feed(std::string_view bytes) { tunnel_.OnBytesArrived(bytes, false); }
  // One-byte chunks check that the tunnel buffers partial replies instead of parsing each chunk
  // alone.
  void FeedBytewise(std::string_view bytes) {
    for (char c : bytes) Feed(std::string_view(&c, 1));
  }
  // The kinds of the recorded events, for checking their order.
  std::string Trace() const {
    // Indexed by Kind's integer value, so the names must stay in the order of Kind's enumerators.
    static const char* names[] = {"send", "complete", "data", "closed", "pushback", "status", "error", "disconnect"};
    // Kinds joined by single spaces, e.g. "status send" after a successful Open.
    std::string out;
    for (const auto& e : owner_.events) {
      if (!out.empty()) out += ' ';
      out += names[static_cast<int>(e.kind)];
    }
    return out;
  }
  // Codes of the connect-complete events. A finished attempt must report exactly one: {0} on
  // success, {118} on failure.
  std::vector<Rc> Completions() const {
    std::vector<Rc> out;
    for (const auto& e : owner_.Of(Kind::kComplete)) out.push_back(e.code);
    return out;
  }

  // The attempt ended with 118 and `text`: one "Error" notification, the text
  // in the error state, connect-complete with 118, then the socket closed.
  void ExpectFailed(const std::string& text, const std::string& eventText = {}) {
    // Exactly one "Error" notification, whatever the path to failure.
    auto errors = owner_.Of(Kind::kError);
    ASSERT_EQ(errors.size(), 1u) << Trace();
    EXPECT_EQ(errors[0].code, 118);
    // An empty eventText means the notification carries the same text as the error state.
    // HttpStatusRefusals passes the bare status line here, while the state adds "Firewall error. "
    // and a final period.
    EXPECT_EQ(errors[0].text, eventText.empty() ? text : eventText);
    EXPECT_EQ(owner_.errorState.code, 118);
    EXPECT_EQ(owner_.errorState.text, text);
    EXPECT_EQ(Completions(), std::vector<Rc>{118});
    ASSERT_FALSE(owner_.events.empty());
    // The disconnect comes last, after the completion, so nothing follows the close of the socket.
    EXPECT_EQ(owner_.events.back().kind, Kind::kDisconnect) << Trace();
    // Bytes that followed a refusal are never handed back to the owner.
    EXPECT_TRUE(owner_.Of(Kind::kPushBack).empty());
    // No longer negotiating, so later bytes are not read as a proxy reply.
    EXPECT_FALSE(tunnel_.negotiating());
  }
  // The tunnel came up: connect-complete 0 once, then the bytes that followed
  // the proxy's reply (if any) handed back.
  void ExpectSucceeded(const std::string& pushedBack = {}) {
    // Streams the stored error text so an unexpected failure shows its reason.
    EXPECT_TRUE(owner_.Of(Kind::kError).empty()) << owner_.errorState.text;
    EXPECT_EQ(Completions(), std::vector<Rc>{0});
    auto back = owner_.Of(Kind::kPushBack);
    // An empty argument means no push-back is expected, so this helper cannot expect an empty
    // pushed-back chunk.
    if (pushedBack.empty()) {
      EXPECT_TRUE(back.empty());
    } else {
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0].text, pushedBack);
      // The push-back must follow the completion, so the owner learns that the connection is up
      // before it sees the server's first bytes.
      EXPECT_EQ(owner_.events.back().kind, Kind::kPushBack) << "pushed back before the connection completed";
    }
    // The fixture's connection stays open on success.
    EXPECT_TRUE(owner_.Of(Kind::kDisconnect).empty());
    EXPECT_FALSE(tunnel_.negotiating());
  }

  // Declared before tunnel_ together with script_ and owner_, so all three are constructed before
  // the tunnel that uses them, since members initialise in declaration order.
  TableResolver resolver_;
  PackageScript script_;
  RecordingOwner owner_;
  // The factory records every name it is asked for and refuses any name other than "NTLM" and
  // "Negotiate" with kUnknownPackage. For those two it hands out a fresh ScriptedPackage sharing
  // script_.
  FirewallTunnel tunnel_{owner_, [this](std::string_view name, std::unique_ptr<SecurityContext>& out) {
                           script_.opened.emplace_back(name);
                           if (name != "NTLM" && name != "Negotiate") return OpenResult::kUnknownPackage;
                           out = std::make_unique<ScriptedPackage>(script_);
                           return OpenResult::kOk;
                         }};
};

// The tunnel keeps user and password between Open calls, so each case sets both anew.
TEST_F(TunnelTest, FirstRequestBytesPerType) {
  struct Case {
    int type;
    std::string host;
    int port;
    std::string user, password;
    std::string expected;
  };
  // Type 1 adds Basic when either the user or the password is set; IPv6 literals gain brackets
  // unless they already have them. Type 3 offers one more method only when both are non-empty.
  // Types 4 and 5 carry the first scripted token and Keep-Alive.
  const Case cases[] = {
      {1, "203.0.113.7", 443, "", "", "CONNECT 203.0.113.7:443 HTTP/1.0\r\n\r\n"},
      {1, "www.example.test", 80, "alice", "secret",
       "CONNECT www.example.test:80 HTTP/1.0\r\nProxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n"},
      {1, "h", 1, "", "pw", "CONNECT h:1 HTTP/1.0\r\nProxy-Authorization: Basic OnB3\r\n\r\n"},
      {1, "h", 1, "bob", "", "CONNECT h:1 HTTP/1.0\r\nProxy-Authorization: Basic Ym9iOg==\r\n\r\n"},
      {1, "::1", 443, "", "", "CONNECT [::1]:443 HTTP/1.0\r\n\r\n"},
      {1, "[2001:db8::5]", 8443, "", "", "CONNECT [2001:db8::5]:8443 HTTP/1.0\r\n\r\n"},
      {2, "10.1.2.3", 8080, "", "", "\x04\x01\x1f\x90\x0a\x01\x02\x03\x00"s},
      {2, "socks-target.test", 25, "bob", "ignored", "\x04\x01\x00\x19\xc0\x00\x02\x09" "bob\x00"s},
      {3, "10.1.2.3", 80, "", "", "\x05\x01\x00"s},
      {3, "10.1.2.3", 80, "user", "", "\x05\x01\x00"s},
      {3, "10.1.2.3", 80, "", "pw", "\x05\x01\x00"s},
      {3, "10.1.2.3", 80, "user", "pw", "\x05\x02\x00\x02"s},
      {4, "mail.example.test", 25, "DOM\\alice", "pw",
       "CONNECT mail.example.test:25 HTTP/1.0\r\nProxy-Authorization: NTLM " + B64("T1") +
           "\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
      {5, "mail.example.test", 25, "", "",
       "CONNECT mail.example.test:25 HTTP/1.0\r\nProxy-Authorization: Negotiate " + B64("T1") +
           "\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    SCOPED_TRACE(c.host);
    // A fresh one-answer script for each case; types 1 to 3 never read it.
    script_.tokens = {{kSecContinueNeeded, "T1"}};
    owner_.remoteHost = c.host;
    owner_.remotePort = c.port;
    tunnel_.SetUser(c.user);
    tunnel_.SetPassword(c.password);
    EXPECT_EQ(Open(c.type), c.expected);
    // The status event "Firewall connection complete." comes before the request, and no completion
    // is reported while the proxy has not answered.
    EXPECT_EQ(Trace(), "status send");
    EXPECT_EQ(owner_.events[0].text, "Firewall connection complete.");
    EXPECT_TRUE(tunnel_.negotiating());
  }
}

// The cases run in order on one tunnel with user "bob" and password "pw" set before the loop, so
// the empty third value checks that clearing restores Basic.
TEST_F(TunnelTest, GivenProxyAuthorizationGoesOutAsItStandsInsteadOfBasic) {
  struct Case {
    int type;
    std::string value;
    std::string expected;
  };
  const Case cases[] = {
      // The given value wins over the user and password.
      {1, "Basic Z2l2ZW46dmFsdWU=", "CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: Basic Z2l2ZW46dmFsdWU=\r\n\r\n"},
      // Byte for byte: blanks, a tab, quotes and 8-bit bytes are not touched.
      {1, "Custom  k=\"v w\",\tx=\xe9", "CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: Custom  k=\"v w\",\tx=\xe9\r\n\r\n"},
      // Cleared again: Basic from the user and password.
      {1, "", "CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: Basic Ym9iOnB3\r\n\r\n"},
      // An authenticating type makes its own header.
      {4, "Basic Z2l2ZW46dmFsdWU=",
       "CONNECT h:443 HTTP/1.0\r\nProxy-Authorization: NTLM " + B64("T1") + "\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
  };
  owner_.remoteHost = "h";
  owner_.remotePort = 443;
  tunnel_.SetUser("bob");
  tunnel_.SetPassword("pw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    script_.tokens = {{kSecContinueNeeded, "T1"}};
    // Set before Open, because the header is built when the first request is sent.
    tunnel_.SetProxyAuthorization(c.value);
    EXPECT_EQ(Open(c.type), c.expected);
    EXPECT_TRUE(tunnel_.negotiating());
  }
  // A given value followed by a 200 reply still ends in success, so the header choice does not
  // change how the reply is read.
  tunnel_.SetProxyAuthorization("Basic Z2l2ZW46dmFsdWU=");
  Open(1);
  owner_.Clear();
  Feed("HTTP/1.1 200 Connection established\r\n\r\n");
  ExpectSucceeded();
}

// A CR, LF or NUL anywhere in the value fails the attempt before any byte is sent, so the value
// can never add header lines.
TEST_F(TunnelTest, GivenProxyAuthorizationWithALineBreakOrNulFailsBeforeAnythingIsSent) {
  // The `s` suffix keeps the embedded NUL in the last value; a plain literal would end at it.
  const std::string values[] = {
      "Basic YTpi\r\nX-Injected: 1",
      "Basic YTpi\n",
      "Basic YTpi\r",
      "Basic YT\0pi"s,
  };
  owner_.remoteHost = "h";
  owner_.remotePort = 443;
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    tunnel_.SetProxyAuthorization(value);
    // An empty Sent() proves that nothing reached the proxy before the failure.
    EXPECT_EQ(Open(1), "");
    ExpectFailed("Proxy-Authorization value holds a CR, LF or NUL character");
  }
}

// A numeric address and a name the resolver maps are sent in one form; a host prefixed with '*' is
// sent unresolved as a name. The 255-byte name is the longest accepted; 256 bytes fails in
// RemoteHostsThatCannotGoIntoARequestFailBeforeAnythingIsSent.
TEST_F(TunnelTest, Socks5ConnectRequestNamesTheHostByItsForm) {
  struct Case {
    std::string host;
    std::string expected;
  };
  const Case cases[] = {
      {"10.1.2.3", "\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb"s},
      {"socks-target.test", "\x05\x01\x00\x01\xc0\x00\x02\x09\x01\xbb"s},
      {"*example.test", "\x05\x01\x00\x03\x0c" "example.test\x01\xbb"s},
      {"*" + std::string(255, 'n'), "\x05\x01\x00\x03\xff"s + std::string(255, 'n') + "\x01\xbb"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.substr(0, 20));
    owner_.remoteHost = c.host;
    owner_.remotePort = 443;
    Open(3);
    owner_.Clear();
    // This greeting reply picks the first offered method, which moves the tunnel on to its connect
    // request.
    Feed("\x05\x00"s);
    EXPECT_EQ(owner_.Sent(), c.expected);
  }
}

// The cut happens at set time, as the getters show. 255 is the most that a one-byte length field
// can carry.
TEST_F(TunnelTest, Socks5UserPasswordExchangeWithCredentialsCutTo255) {
  tunnel_.SetUser(std::string(300, 'u'));
  tunnel_.SetPassword(std::string(300, 'p'));
  EXPECT_EQ(tunnel_.user(), std::string(255, 'u'));
  EXPECT_EQ(tunnel_.password(), std::string(255, 'p'));
  owner_.remoteHost = "10.1.2.3";
  owner_.remotePort = 80;
  EXPECT_EQ(Open(3), "\x05\x02\x00\x02"s);
  owner_.Clear();
  // The proxy picks the second offered method, so the tunnel sends the user-password sub-request.
  Feed("\x05\x02"s);
  EXPECT_EQ(owner_.Sent(), "\x01\xff"s + std::string(255, 'u') + "\xff"s + std::string(255, 'p'));
  owner_.Clear();
  // The sub-negotiation succeeded, so the connect request follows, ending in port 80.
  Feed("\x01\x00"s);
  EXPECT_EQ(owner_.Sent(), "\x05\x01\x00\x01\x0a\x01\x02\x03\x00\x50"s);
  owner_.Clear();
  // The reply holds exactly the bytes its address type calls for, so nothing is pushed back.
  Feed("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s);
  ExpectSucceeded();
}

// SetType overwrites any earlier port with the type's default. Types outside 1 to 5 get 0 but are
// still stored as given. A SetPort after SetType wins.
TEST_F(TunnelTest, TypeSetsTheDefaultPortAndALaterPortWins) {
  const std::pair<int, int> cases[] = {{0, 0}, {1, 80}, {2, 1080}, {3, 1080}, {4, 80}, {5, 80}, {6, 0}, {-1, 0}, {258, 0}};
  for (auto [type, port] : cases) {
    tunnel_.SetPort(9999);
    tunnel_.SetType(type);
    EXPECT_EQ(tunnel_.port(), port) << type;
    EXPECT_EQ(tunnel_.type(), type);
  }
  tunnel_.SetType(2);
  tunnel_.SetPort(1234);
  EXPECT_EQ(tunnel_.port(), 1234);
}

// The second reply byte decides the outcome. 90 is granted, 91 to 93 have fixed texts, and any
// other value is reported with its decimal number.
TEST_F(TunnelTest, Socks4ReplyResults) {
  struct Case {
    unsigned char result;
    const char* text;  // nullptr: granted
  };
  const Case cases[] = {
      {90, nullptr},
      {91, "firewall request rejected or failed"},
      {92, "firewall request rejected because identd is not available"},
      {93, "firewall request rejected because identd reports different user"},
      {94, "unknown firewall error: 94"},
      {0, "unknown firewall error: 0"},
      {255, "unknown firewall error: 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.result));
    owner_.remoteHost = "10.1.2.3";
    Open(2);
    owner_.Clear();
    // An 8-byte reply with nothing after it, so success pushes nothing back.
    Feed("\x00"s + char(c.result) + "\x00\x50\x7f\x00\x00\x01"s);
    if (c.text) {
      ExpectFailed(c.text);
    } else {
      ExpectSucceeded();
    }
  }
}

// The first three cases fail at method selection; the last two fail at the user-password reply,
// whose second byte appears in the text.
TEST_F(TunnelTest, Socks5MethodAndAuthenticationRefusals) {
  struct Case {
    std::string user, password;
    std::vector<std::string> replies;
    std::string text;
  };
  const Case cases[] = {
      {"", "", {"\x05\xff"s}, "no acceptable firewall authentication methods"},
      {"", "", {"\x05\x01"s}, "unknown firewall authentication method"},
      {"", "", {"\x05\x80"s}, "unknown firewall authentication method"},
      {"u", "p", {"\x05\x02"s, "\x01\x01"s}, "firewall authentication failed: 1"},
      {"u", "p", {"\x05\x02"s, "\x01\x02"s}, "firewall authentication failed: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    owner_.remoteHost = "10.1.2.3";
    tunnel_.SetUser(c.user);
    tunnel_.SetPassword(c.password);
    Open(3);
    owner_.Clear();
    // Replies are fed one after another; the failure must come from the last of them.
    for (const auto& r : c.replies) Feed(r);
    ExpectFailed(c.text);
  }
}

// Connect reply codes 1 to 8 have fixed texts; anything else is reported with its decimal number.
TEST_F(TunnelTest, Socks5ConnectResults) {
  const std::pair<int, const char*> cases[] = {
      {1, "general SOCKS server failure"}, {2, "connection not allowed by ruleset"}, {3, "network unreachable"},
      {4, "host unreachable"},             {5, "connection refused"},               {6, "TTL expired"},
      {7, "command not supported"},        {8, "address type not supported"},       {9, "unknown firewall error: 9"},
      {255, "unknown firewall error: 255"},
  };
  // The greeting is answered before Clear, so the checks see only what the connect reply caused.
  for (auto [result, text] : cases) {
    SCOPED_TRACE(result);
    owner_.remoteHost = "10.1.2.3";
    Open(3);
    Feed("\x05\x00"s);
    owner_.Clear();
    Feed("\x05"s + char(result) + "\x00\x01\x7f\x00\x00\x02\x00\x50"s);
    ExpectFailed(text);
  }
}

// The reply's length depends on its address type. The tunnel reads exactly that many bytes and
// pushes the rest back. An unknown type fails the attempt.
TEST_F(TunnelTest, Socks5ConnectReplyIsReadByItsAddressTypeAndTheRestGoesBack) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"ipv4", "\x05\x00\x00\x01\x7f\x00\x00\x01\x9c\x40"s},
      {"name", "\x05\x00\x00\x03\x09localhost\x9c\x40"s},
      {"ipv6", "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\x9c\x40"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request names the host, yet each reply chooses its own address type.
    owner_.remoteHost = "*localhost";
    Open(3);
    Feed("\x05\x00"s);
    owner_.Clear();
    Feed(c.reply + "220 ready\r\n");
    ExpectSucceeded("220 ready\r\n");
  }
  owner_.remoteHost = "10.1.2.3";
  Open(3);
  Feed("\x05\x00"s);
  owner_.Clear();
  Feed("\x05\x00\x00\x07\x7f\x00\x00\x01\x00\x50"s);
  ExpectFailed("unknown firewall reply address type: 7");
}

// Each reply is fed byte by byte except its last byte. A completion must appear only when that
// last byte arrives, and not at any earlier point such as the first blank line.
TEST_F(TunnelTest, RepliesSplitIntoSingleBytesCompleteOnTheirLastByte) {
  struct Case {
    int type;
    std::string handshake;  // fed before the final reply
    std::string reply;
  };
  const Case cases[] = {
      {1, "", "HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy/1.11.1\r\n\r\n"},
      {1, "", "HTTP/1.1 200 OK\n\n"},
      {2, "", "\x00\x5a\x00\x50\x7f\x00\x00\x01"s},
      {3, "\x05\x00"s, "\x05\x00\x00\x04"s + std::string(16, '\x01') + "\x00\x50"s},
      {3, "\x05\x00"s, "\x05\x00\x00\x03\x03" "abc\x00\x50"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    owner_.remoteHost = "10.1.2.3";
    Open(c.type);
    FeedBytewise(c.handshake);
    owner_.Clear();
    // Everything except the final byte: still negotiating, and no completion yet.
    FeedBytewise(c.reply.substr(0, c.reply.size() - 1));
    EXPECT_TRUE(owner_.Of(Kind::kComplete).empty()) << Trace();
    EXPECT_TRUE(tunnel_.negotiating());
    Feed(c.reply.substr(c.reply.size() - 1));
    ExpectSucceeded();
    // From now on the tunnel is transparent.
    owner_.Clear();
    // Once up, the tunnel passes each chunk straight through as one data event.
    Feed("x");
    ASSERT_EQ(owner_.events.size(), 1u);
    EXPECT_EQ(owner_.events[0].kind, Kind::kData);
    EXPECT_EQ(owner_.events[0].text, "x");
  }
}

// Server bytes that arrive in the same chunk as the proxy's success reply reach the owner as one
// push-back.
TEST_F(TunnelTest, BytesAfterTheSuccessReplyGoBackToTheOwner) {
  struct Case {
    int type;
    std::string handshake;
    std::string reply;
  };
  const Case cases[] = {
      {1, "", "HTTP/1.1 200 Connection established\r\n\r\n"},
      {1, "", "HTTP/1.0 200 Connection established\nProxy-agent: x\n\n"},
      {2, "", "\x00\x5a\x00\x50\x7f\x00\x00\x01"s},
      {3, "\x05\x00"s, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    owner_.remoteHost = "10.1.2.3";
    Open(c.type);
    Feed(c.handshake);
    owner_.Clear();
    Feed(c.reply + "220 mail.example.test ESMTP\r\n");
    ExpectSucceeded("220 mail.example.test ESMTP\r\n");
  }
}

TEST_F(TunnelTest, LinesFramedByTheOwnerGetTheirEndOfLineBack) {
  owner_.eol = "\r\n";
  owner_.remoteHost = "10.1.2.3";
  Open(1);
  owner_.Clear();
  tunnel_.OnBytesArrived("HTTP/1.0 200 Connection established", true);
  tunnel_.OnBytesArrived("", true);
  ExpectSucceeded();

  // A binary reply that happens to hold CR LF was cut there by the owner.
  Open(2);
  owner_.Clear();
  tunnel_.OnBytesArrived("\x00\x5a"s, true);
  tunnel_.OnBytesArrived("\x01\x02\x03\x04" "banner"s, false);
  ExpectSucceeded("banner");
}

// A type 1 reply is refused as soon as its status line is complete. Spacing inside the line is
// kept as it stands, and a line already ending in '.' still gets another.
TEST_F(TunnelTest, HttpStatusRefusals) {
  struct Case {
    std::string reply;
    std::string text;
    std::string eventText;
  };
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nServer: squid\r\n\r\n", "Firewall error. HTTP/1.1 403 Forbidden.",
       "HTTP/1.1 403 Forbidden"},
      // Decided on the status line alone.
      {"HTTP/1.1 403 Filtered\r\n", "Firewall error. HTTP/1.1 403 Filtered.", "HTTP/1.1 403 Filtered"},
      {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
       "Firewall error. HTTP/1.0 407 Proxy Authentication Required.", "HTTP/1.0 407 Proxy Authentication Required"},
      {"HTTP/1.1 500 Unable to connect.\n", "Firewall error. HTTP/1.1 500 Unable to connect.",
       "HTTP/1.1 500 Unable to connect."},
      {"HTTP/1.1   503  Service Unavailable\r\n", "Firewall error. HTTP/1.1   503  Service Unavailable.",
       "HTTP/1.1   503  Service Unavailable"},
      // Not a proxy at all: a mail server's greeting.
      {"220 mail.example.test ESMTP\r\n", "Firewall error. 220 mail.example.test ESMTP.",
       "220 mail.example.test ESMTP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    owner_.remoteHost = "10.1.2.3";
    Open(1);
    owner_.Clear();
    Feed(c.reply);
    ExpectFailed(c.text, c.eventText);
  }
}

// Each host is checked before any request is built. Types 2 and 3 must also resolve names that
// lack the '*' prefix, and an unknown type fails at the same point.
TEST_F(TunnelTest, RemoteHostsThatCannotGoIntoARequestFailBeforeAnythingIsSent) {
  struct Case {
    int type;
    std::string host;
    std::string text;
  };
  const std::string ctl = "remote host name holds a control character or a space";
  const Case cases[] = {
      {1, "evil.test:80 HTTP/1.0\r\nX-Injected: 1\r\n\r\nGET", ctl},
      {1, "a b", ctl},
      {1, "tab\there", ctl},
      {1, "nul\0x"s, ctl},
      {1, "del\x7f", ctl},
      {1, "", "no remote host name for the firewall request"},
      {4, "line\nbreak", ctl},
      {5, "line\rbreak", ctl},
      {3, "*a b", ctl},
      {3, "*", "no remote host name for the firewall request"},
      {3, "*" + std::string(256, 'n'), "remote host name longer than 255 bytes"},
      {2, "no-such-host.test", "remote host could not be resolved: [11001] Host not found"},
      {3, "no-such-host.test", "remote host could not be resolved: [11001] Host not found"},
      {6, "10.1.2.3", "unknown firewall type: 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    script_.tokens = {{kSecContinueNeeded, "T1"}};
    owner_.remoteHost = c.host;
    EXPECT_EQ(Open(c.type), "");
    ExpectFailed(c.text);
    // Even these early failures come after the status event for the completed firewall connection.
    EXPECT_EQ(owner_.events.front().text, "Firewall connection complete.");
  }
}

// The head arrives with 5 of its 10 body bytes. The second request may go out only once the last
// body byte is read, so the next reply is read from a clean start.
TEST_F(TunnelTest, NtlmTwoRoundExchangeSkipsTheChallengeBodyByItsLength) {
  script_.tokens = {{kSecContinueNeeded, "T1"}, {kSecOk, "T3"}};
  tunnel_.SetUser("DOM\\alice");
  tunnel_.SetPassword("pw");
  owner_.remoteHost = "mail.example.test";
  owner_.remotePort = 25;
  Open(4);
  owner_.Clear();
  // Header names and scheme words match regardless of case, and the NTLM challenge is picked even
  // though a Basic one comes first.
  Feed("HTTP/1.1 407 Proxy Authentication Required\r\nServer: squid/5.7\r\nContent-Length: 10\r\n"
       "Proxy-Authenticate: Basic realm=\"squid\"\r\n"
       "proxy-authenticate: ntlm " + B64("CHAL") + "\r\nConnection: keep-alive\r\n\r\n01234");
  EXPECT_EQ(owner_.Sent(), "") << "second request before the body was read";
  Feed("5678");
  EXPECT_EQ(owner_.Sent(), "");
  // The tenth body byte completes the body, and the second request goes out on the same
  // connection.
  Feed("9");
  EXPECT_EQ(owner_.Sent(), "CONNECT mail.example.test:25 HTTP/1.0\r\nProxy-Authorization: NTLM " + B64("T3") +
                               "\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  // Both rounds use the single package opened for the attempt.
  EXPECT_EQ(script_.opened, std::vector<std::string>{"NTLM"});
  EXPECT_EQ(script_.domain, "DOM");
  EXPECT_EQ(script_.user, "alice");
  EXPECT_EQ(script_.password, "pw");
  // The first token is made from empty input; the second from the decoded challenge.
  EXPECT_EQ(script_.inputs, (std::vector<std::string>{"", "CHAL"}));
  owner_.Clear();
  Feed("HTTP/1.1 200 Connection established\r\n\r\n");
  ExpectSucceeded();
}

TEST_F(TunnelTest, ChallengeWithoutBodySendsTheSecondRequestAtTheEndOfTheHead) {
  // An explicit zero length, no length header at all, and a 401 with bare LF line ends: in each
  // case the head alone finishes the challenge.
  const std::string heads[] = {
      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\nProxy-Authenticate: NTLM " + B64("C") +
          "\r\n\r\n",
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + B64("C") + "\r\n\r\n",
      "HTTP/1.0 401 Unauthorized\nProxy-Authenticate: NTLM " + B64("C") + "\n\n",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    script_.tokens = {{kSecContinueNeeded, "T1"}, {kSecOk, "T3"}};
    owner_.remoteHost = "h";
    Open(4);
    owner_.Clear();
    Feed(head);
    EXPECT_NE(owner_.Sent().find("NTLM " + B64("T3")), std::string::npos) << owner_.Sent();
    // The final 200 and the server's bytes arrive in one chunk, and only the bytes after that head
    // go back.
    Feed("HTTP/1.1 200 Connection established\r\n\r\nbanner");
    ExpectSucceeded("banner");
  }
}

// The Negotiate challenge is taken from its own header while the NTLM one is skipped, and the
// extra blank after the scheme word is tolerated.
TEST_F(TunnelTest, NegotiateTakesTheChallengeAfterItsSchemeWord) {
  script_.tokens = {{kSecContinueNeeded, "T1"}, {kSecOk, "T3"}};
  owner_.remoteHost = "h";
  Open(5);
  owner_.Clear();
  Feed("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + B64("wrong") +
       "\r\nProxy-Authenticate: Negotiate  " + B64("right") + "\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(script_.inputs, (std::vector<std::string>{"", "right"}));
  EXPECT_NE(owner_.Sent().find("Proxy-Authorization: Negotiate " + B64("T3") + "\r\n"), std::string::npos);
}

// The script holds one answer, so any further NextToken call would fail the attempt. Success
// therefore also shows that the header on the 200 reply was not consumed as a challenge.
TEST_F(TunnelTest, AuthenticatingProxyThatAcceptsTheFirstTokenSucceedsAtOnce) {
  for (int type : {4, 5}) {
    SCOPED_TRACE(type);
    script_.tokens = {{kSecOk, "T1"}};
    owner_.remoteHost = "h";
    Open(type);
    owner_.Clear();
    Feed("HTTP/1.1 200 Connection established\r\nProxy-Authenticate: Negotiate bXV0dWFs\r\n\r\n+OK ready\r\n");
    ExpectSucceeded("+OK ready\r\n");
    EXPECT_EQ(owner_.Sent(), "");
  }
}

// The target is "HTTP/" plus the firewall host as it was given, even though GetFirewallHost
// returns the resolved address. A kerberosSpn set on the owner is used instead, unchanged.
TEST_F(TunnelTest, NegotiateAsksForATicketForTheProxy) {
  struct Case {
    std::string firewallHost, spn, target;
  };
  const Case cases[] = {
      {"localhost", "", "HTTP/localhost"},
      {"127.0.0.1", "", "HTTP/127.0.0.1"},
      {"localhost", "HTTP/proxy.corp.test@CORP.TEST", "HTTP/proxy.corp.test@CORP.TEST"},
  };
  for (const auto& c : cases) {
    script_.tokens = {{kSecContinueNeeded, "T1"}};
    // Cleared for each case, because NextToken appends to it on every Open.
    script_.targets.clear();
    ASSERT_EQ(tunnel_.SetFirewallHost(c.firewallHost), 0);
    EXPECT_EQ(tunnel_.GetFirewallHost(), "127.0.0.1");
    owner_.kerberosSpn = c.spn;
    owner_.remoteHost = "www.example.test";
    Open(5);
    EXPECT_EQ(script_.targets, std::vector<std::string>{c.target});
  }
}

// Authenticating types word refusals as "Firewall error: " plus code and reason, without the HTTP
// version.
TEST_F(TunnelTest, AuthenticatingProxyRefusals) {
  struct Case {
    std::vector<std::string> replies;
    std::string text;
  };
  const std::string challenge = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " +
                                B64("C") + "\r\nContent-Length: 0\r\n\r\n";
  // A Content-Length that is not a number, or is too large, fails the attempt. So does a reply
  // that grows past the tunnel's limit without completing its head.
  const Case cases[] = {
      {{"HTTP/1.1 403 Forbidden\r\n"}, "Firewall error: 403 Forbidden"},
      {{"HTTP/1.1 502 Bad Gateway\r\n\r\n"}, "Firewall error: 502 Bad Gateway"},
      // No challenge for our scheme, or a bare one: the proxy does not offer it.
      {{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n"},
       "Firewall error: 407 Proxy Authentication Required"},
      {{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n\r\n"},
       "Firewall error: 407 Proxy Authentication Required"},
      {{challenge, "HTTP/1.1 407 Proxy Authentication Required\r\n"},
       "Firewall error: 407 Proxy Authentication Required"},
      {{challenge, "HTTP/1.1 403 Forbidden\r\n\r\n"}, "Firewall error: 403 Forbidden"},
      {{"HTTP/1.1 407 Denied\r\nContent-Length: 12x\r\nProxy-Authenticate: NTLM " + B64("C") + "\r\n\r\n"},
       "invalid Content-Length in firewall reply"},
      {{"HTTP/1.1 407 Denied\r\nContent-Length: 99999999999\r\nProxy-Authenticate: NTLM " + B64("C") + "\r\n\r\n"},
       "invalid Content-Length in firewall reply"},
      {{std::string(70000, 'x')}, "firewall reply too long"},
      {{"HTTP/1.1 407 Denied\r\n" + std::string(70000, 'h')}, "firewall reply too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    script_.tokens = {{kSecContinueNeeded, "T1"}, {kSecOk, "T3"}};
    owner_.remoteHost = "h";
    Open(4);
    owner_.Clear();
    for (const auto& r : c.replies) Feed(r);
    ExpectFailed(c.text);
  }
}

TEST_F(TunnelTest, TokenGeneratorFailuresFailTheTunnel) {
  // Start fails: the package cannot be opened.
  {
    // A separate tunnel sharing owner_, so Completions() sees its events. The block scope ends it
    // before the fixture's tunnel is used again.
    FirewallTunnel tunnel(owner_, [](std::string_view, std::unique_ptr<SecurityContext>&) {
      return OpenResult::kLibraryMissing;
    });
    tunnel.SetType(5);
    owner_.Clear();
    tunnel.OnConnectionCompleted(0);
    EXPECT_EQ(owner_.Sent(), "");
    EXPECT_EQ(owner_.errorState.text, "The security library could not be loaded");
    EXPECT_EQ(Completions(), std::vector<Rc>{118});
  }
  // The first token fails.
  script_.tokens = {{kSecNoCredentials, ""}};
  // The package rejects the very first token request, so no request is sent.
  Open(4);
  EXPECT_EQ(owner_.Sent(), "");
  ExpectFailed(owner_.errorState.text);
  // rfind(prefix, 0) == 0 checks that the text starts with the prefix. The rest of the text comes
  // from the package's failure and is not fixed by the test.
  EXPECT_EQ(owner_.errorState.text.rfind("Could not initialize security context (0x8009030e): ", 0), 0u)
      << owner_.errorState.text;
  // The challenge is refused.
  script_.tokens = {{kSecContinueNeeded, "T1"}, {kSecInvalidToken, ""}};
  Open(4);
  owner_.Clear();
  Feed("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM " + B64("C") + "\r\n\r\n");
  EXPECT_EQ(owner_.Sent(), "");
  ExpectFailed(owner_.errorState.text);
  EXPECT_EQ(owner_.errorState.text.rfind("Error consuming security token (0x80090308): ", 0), 0u)
      << owner_.errorState.text;
}

// Every send reports a reset, so the SOCKS5 greeting cannot go out and the send error fails the
// attempt.
TEST_F(TunnelTest, SendFailureFailsTheTunnel) {
  owner_.sendResult = platform::sock::kWsaEConnReset;
  owner_.remoteHost = "10.1.2.3";
  Open(3);
  ExpectFailed("firewall request could not be sent: [10054] Connection reset by peer");
}

// A failed TCP connection to the firewall passes its own code on: no 118, no "Error" notification,
// and no negotiation. With type 0 not even the status event appears.
TEST_F(TunnelTest, FailedConnectionToTheFirewallPassesItsErrorOn) {
  tunnel_.SetType(1);
  tunnel_.OnConnectionCompleted(10061);
  EXPECT_EQ(Trace(), "status complete");
  EXPECT_EQ(owner_.events[0].text, "Firewall connection failed.");
  EXPECT_EQ(owner_.events[0].code, 10061);
  EXPECT_EQ(Completions(), std::vector<Rc>{10061});
  EXPECT_FALSE(tunnel_.negotiating());

  owner_.Clear();
  tunnel_.SetType(0);
  tunnel_.OnConnectionCompleted(10061);
  EXPECT_EQ(Trace(), "complete");
}

// With type 0 no negotiation takes place. The line flag becomes the data event's code, 1 or 0, and
// the close code passes through unchanged.
TEST_F(TunnelTest, WithoutTypeEverythingIsForwardedAtOnce) {
  tunnel_.SetType(0);
  tunnel_.OnConnectionCompleted(0);
  EXPECT_FALSE(tunnel_.negotiating());
  tunnel_.OnBytesArrived("line", true);
  tunnel_.OnBytesArrived("part", false);
  tunnel_.OnConnectionClosed(10054 << 16);
  EXPECT_EQ(Trace(), "complete data data closed");
  EXPECT_EQ(owner_.events[1].code, 1);
  EXPECT_EQ(owner_.events[2].code, 0);
  EXPECT_EQ(owner_.events[3].code, 10054 << 16);
}

// A close during the SOCKS5 greeting reports the close code in a status event, then fails the
// attempt with its own text and 118.
TEST_F(TunnelTest, CloseWhileNegotiatingEndsTheAttemptWith118) {
  owner_.remoteHost = "10.1.2.3";
  Open(3);
  owner_.Clear();
  tunnel_.OnConnectionClosed(10054);
  EXPECT_EQ(Trace(), "status error complete");
  EXPECT_EQ(owner_.events[0].text, "Firewall host disconnected.");
  EXPECT_EQ(owner_.events[0].code, 10054);
  EXPECT_EQ(Completions(), std::vector<Rc>{118});
  EXPECT_EQ(owner_.errorState.text, "firewall host disconnected during the firewall negotiation");

  // Once the tunnel is up, a close is an ordinary close.
  Open(2);
  Feed("\x00\x5a\x00\x00\x00\x00\x00\x00"s);
  owner_.Clear();
  tunnel_.OnConnectionClosed(0);
  EXPECT_EQ(Trace(), "status closed");
}

// The owner's handlers may close the connection from inside a callback. After such a close the
// tunnel must not touch the connection again.
TEST_F(TunnelTest, HandlerThatClosesTheConnectionGetsNoStaleBytes) {
  // Closing inside the completion handler means "greeting" is never pushed back, since the
  // connection it would reach is already closed.
  owner_.onComplete = [this](Rc) { tunnel_.OnConnectionClosed(0); };
  owner_.remoteHost = "10.1.2.3";
  Open(2);
  owner_.Clear();
  Feed("\x00\x5a\x00\x00\x00\x00\x00\x00" "greeting"s);
  EXPECT_EQ(Trace(), "complete status closed");

  // A handler of the "Error" notification that closes: nothing more is done
  // to the connection it closed.
  owner_.onComplete = nullptr;
  // The error handler closes, so the failure path does not go on to its own completion and
  // disconnect.
  owner_.onError = [this] { tunnel_.OnConnectionClosed(0); };
  Open(2);
  owner_.Clear();
  Feed("\x00\x5b\x00\x00\x00\x00\x00\x00"s);
  EXPECT_EQ(Trace(), "error status closed");

  // The connection ends while a request waits for room to be sent: that close
  // ends the attempt, once.
  owner_.onError = nullptr;
  // The close arrives during the failing send of the greeting. The trace shows exactly one error
  // and one completion, with code 118.
  owner_.onSend = [this] { tunnel_.OnConnectionClosed(10054); };
  owner_.sendResult = platform::sock::kWsaEConnReset;
  tunnel_.SetType(3);
  owner_.Clear();
  tunnel_.OnConnectionCompleted(0);
  EXPECT_EQ(Trace(), "status send status error complete");
  EXPECT_EQ(Completions(), std::vector<Rc>{118});
}

}  // namespace
}  // namespace crv::net
