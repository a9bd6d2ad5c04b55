// Our client context against real `openssl s_server` processes on loopback,
// driven by a small blocking socket loop: TLS 1.2 and 1.3, client
// certificates asked for and required, a server-sent close-notify,
// renegotiation started by the server (TLS 1.2) and key updates (TLS 1.3).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_process.h"
#include "test_pki.h"
#include "tls_link.h"

namespace crv::platform::tls {
namespace {

using namespace std::chrono_literals;
using test::ClientOptions;
using test::Endpoint;
using test::MakeCredentials;
using test::PeerProcess;
using test::ReadFile;
using test::TempDir;
using test::TestPki;

// Rereads the whole log every 20 ms until `text` appears; returns false if it has not appeared by
// the deadline, so callers turn a silent server into a failed assertion rather than a hang.
bool WaitForLog(const std::string& path, const std::string& text, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// One s_server process on an ephemeral loopback port, optionally reading its
// commands from a FIFO (opened read-write by the server, so our writes never
// give it end-of-file).
class SServer {
 public:
  // If no "ACCEPT" line shows up in the log within 10 s, `port_` stays 0, which every test asserts
  // against before connecting.
  SServer(const TempDir& dir, const std::string& name, const std::vector<std::string>& args, bool commands)
      : log_(dir.File(name + ".log")), fifo_(commands ? dir.File(name + ".ctl") : "") {
    // `exec` makes the shell replace itself with openssl, so the started process is the server
    // itself. `stdbuf -oL -eL` line-buffers its output so the ACCEPT line and echoed text reach
    // the log promptly. Port 0 lets the kernel pick a free port, read back below.
    std::string line = "exec stdbuf -oL -eL openssl s_server -accept 127.0.0.1:0";
    for (const auto& a : args) line += " " + a;
    if (commands) {
      // Created before the server starts so the `<>` redirection opens an existing FIFO rather
      // than a plain file.
      EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
      line += " <>" + fifo_;
    }
    EXPECT_TRUE(process_.Start({"sh", "-c", line}, log_));
    static const std::regex accept("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::smatch m;
    while (std::chrono::steady_clock::now() < deadline && port_ == 0) {
      const std::string text = ReadFile(log_);
      if (std::regex_search(text, m, accept)) port_ = std::stoi(m[1]);
      else std::this_thread::sleep_for(20ms);
    }
  }

  int port() const { return port_; }
  const std::string& log() const { return log_; }

  // One command line to the interactive server.
  bool Command(const std::string& line) {
    // A non-blocking write-only open of a FIFO fails when no process has it open for reading, so a
    // server that has exited yields false instead of blocking the test.
    const int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    const std::string text = line + "\n";
    // Only a complete write of the line and its newline counts as success.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
  }

 private:
  std::string log_;
  std::string fifo_;
  PeerProcess process_;
  int port_ = 0;
};

// Our context over a blocking TCP socket: what the context hands back is
// sent at once, what arrives goes into the endpoint's inbox.
class SocketClient {
 public:
  // Only the context is created here; no socket exists until `Connect` is called.
  SocketClient(const std::shared_ptr<Credentials>& creds, const std::string& target) {
    end_.ctx = NewContext(creds, target);
  }
  ~SocketClient() {
    if (fd_ >= 0) close(fd_);
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  Endpoint& end() { return end_; }
  Context& ctx() { return *end_.ctx; }
  bool eof() const { return eof_; }

  // `fd_` is stored even if `connect` fails, so the destructor still closes it.
  bool Connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  // Runs the handshake; the last status.
  SecStatus Handshake() {
    // Lets the context produce its first flight into `wire` before `Drive` flushes it and feeds
    // replies back.
    end_.StepHandshake();
    return Drive([this] { return !end_.handshaking; });
  }

  // Whatever the context queues for the plaintext is sent at once, before any reply is read.
  bool Send(std::string_view text) { return end_.Send(text) && Flush(); }

  // Processes and receives until `done` holds, the context expires or fails,
  // the peer closes, or the time is up. The last status.
  SecStatus Drive(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Each pass processes the inbox first, flushes whatever that produced, and only then checks
      // `done`. That way a condition met by already-buffered bytes ends the loop without waiting
      // on the socket.
      end_.Process();
      if (!Flush()) return end_.last;
      if (done() || Terminal()) return end_.last;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // After end-of-file, the loop has already run one more `Process` and `Flush` pass on the
      // remaining inbox, so a closing alert that arrived with the FIN is seen before returning.
      if (left.count() <= 0 || eof_) return end_.last;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or error just restarts the loop, which then finds the deadline passed and
      // returns.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[8192];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      // Zero or a negative value is treated as the peer being gone. The loop continues once more
      // so buffered input is still processed.
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      end_.inbox.append(buffer, static_cast<std::size_t>(n));
    }
  }

  SecStatus ReadUntil(const std::string& text) {
    // Matches against all plaintext received so far, not just the newest piece.
    return Drive([&] { return end_.plaintext.find(text) != std::string::npos; });
  }

 private:
  bool Terminal() const {
    // A failure status other than `kSecIncompleteMessage` ends `Drive`; with
    // `kSecIncompleteMessage` the loop keeps receiving.
    return end_.last == kSecContextExpired || (IsFailure(end_.last) && end_.last != kSecIncompleteMessage);
  }
  bool Flush() {
    while (!end_.wire.empty()) {
      // `send` may take only part of the buffer, so the sent prefix is erased and the rest
      // retried. `MSG_NOSIGNAL` turns a closed peer into an error return instead of SIGPIPE.
      const ssize_t n = send(fd_, end_.wire.data(), end_.wire.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      end_.wire.erase(0, static_cast<std::size_t>(n));
    }
    return true;
  }

  Endpoint end_;
  int fd_ = -1;
  bool eof_ = false;
};

class TlsServerPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both programs are needed because `SServer` runs openssl under `stdbuf`. Missing tools fail
    // the test in CI and skip it elsewhere.
    if (test::FindProgram("openssl").empty() || test::FindProgram("stdbuf").empty()) {
      if (test::InCI()) FAIL() << "required programs not installed: openssl, stdbuf";
      GTEST_SKIP() << "SKIPPED LOUDLY: openssl or stdbuf is not installed";
    }
    // Writes the shared PKI as PEM files into the temp dir, where `K` finds them by name.
    TestPki::Get().WritePem(dir_.path());
  }

  std::string K(const std::string& name) const { return dir_.File(name); }
  std::vector<std::string> ServerCert() const {
    // The server presents its certificate plus the intermediate, so the client receives a chain to
    // compare with `chainDer`.
    return {"-cert", K("server.pem"), "-key", K("server.key"), "-cert_chain", K("intermediate.pem")};
  }
  std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) const {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  TempDir dir_;
};

TEST_F(TlsServerPeer, EchoOverEachVersion) {
  const TestPki& pki = TestPki::Get();
  // `-rev` makes s_server answer each line reversed, and one server serves both cases in turn.
  SServer server(dir_, "echo", With(ServerCert(), {"-min_protocol", "TLSv1.2", "-rev"}), false);
  ASSERT_NE(server.port(), 0) << ReadFile(server.log());
  struct Case {
    const char* name;
    std::uint32_t mask;
    std::uint32_t protocol;
  };
  // The expected `protocol` value is compared with what `Info` reports after the handshake.
  for (const Case& c : {Case{"TLS 1.2", kProtocolTls12, 0x800}, Case{"TLS 1.3", kProtocolTls13, 0x2000}}) {
    SCOPED_TRACE(c.name);
    SocketClient client(MakeCredentials(ClientOptions(c.mask)), "localhost");
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_EQ(client.Handshake(), kSecOk) << client.ctx().LastDetail();
    ConnectionInfo info;
    ASSERT_EQ(client.ctx().Info(info), kSecOk);
    EXPECT_EQ(info.protocol, c.protocol);
    std::string der;
    EXPECT_EQ(client.ctx().PeerCertificate(der), kSecOk);
    EXPECT_EQ(der, pki.server.certDer);
    std::vector<std::string> chain;
    EXPECT_EQ(client.ctx().PeerChain(chain), kSecOk);
    EXPECT_EQ(chain, pki.server.chainDer);

    // Lines across several records come back reversed, in order.
    std::string up, down;
    // Line lengths are 7 bytes for 0–9, 8 for 10–99, 9 for 100–999 and 10 for 1000–3999. That
    // totals 70+720+8100+30000 = 38890 bytes, more than two 16384-byte TLS records.
    for (int i = 0; i < 4000; ++i) {
      std::string line = "line-" + std::to_string(i);
      up += line + "\n";
      down += std::string(line.rbegin(), line.rend()) + "\n";
    }
    ASSERT_GT(up.size(), 2u * 16384);
    ASSERT_TRUE(client.Send(up));
    // "line-3999" reversed is "9993-enil", the last line expected back.
    EXPECT_EQ(client.ReadUntil("9993-enil\n"), kSecOk);
    // Compares the whole stream, so a lost, duplicated or reordered record shows up even though
    // `ReadUntil` only waited for the last line.
    EXPECT_TRUE(client.end().plaintext == down) << client.end().plaintext.size() << " of " << down.size();

    // The server's close-notify expires the context.
    ASSERT_TRUE(client.Send("CLOSE\n"));
    // `done` never holds, so `Drive` returns only on a terminal status, end-of-file or timeout;
    // the close-notify must produce `kSecContextExpired`.
    EXPECT_EQ(client.Drive([] { return false; }), kSecContextExpired);
  }
}

TEST_F(TlsServerPeer, ClientCertificateAskedForOrRequired) {
  const TestPki& pki = TestPki::Get();
  struct Case {
    const char* name;
    bool required;
    std::uint32_t mask;
    bool withCertificate;
    int incompleteCredentials;
    SecStatus handshake;  // status of the handshake
    SecStatus echo;       // status of the echo after it
  };
  // Without a certificate, a TLS 1.2 server refuses the handshake with
  // handshake_failure; a TLS 1.3 client has finished by then and hears
  // certificate_required on its first read.
  const Case cases[] = {
      {"optional, none, 1.2", false, kProtocolTls12, false, 1, kSecOk, kSecOk},
      {"optional, none, 1.3", false, kProtocolTls13, false, 1, kSecOk, kSecOk},
      {"optional, given, 1.3", false, kProtocolTls13, true, 0, kSecOk, kSecOk},
      {"required, given, 1.2", true, kProtocolTls12, true, 0, kSecOk, kSecOk},
      {"required, given, 1.3", true, kProtocolTls13, true, 0, kSecOk, kSecOk},
      {"required, none, 1.2", true, kProtocolTls12, false, 1, kSecAlgorithmMismatch, kSecAlgorithmMismatch},
      {"required, none, 1.3", true, kProtocolTls13, false, 1, kSecOk, kSecCertUnknown},
  };
  // `-verify 1` asks for a client certificate but lets the handshake continue without one.
  SServer optional(dir_, "optional",
                   With(ServerCert(), {"-min_protocol", "TLSv1.2", "-rev", "-CAfile", K("ca.pem"), "-verify", "1"}),
                   false);
  // `-Verify 1` with `-verify_return_error` makes a client certificate mandatory and aborts the
  // handshake when none is sent.
  SServer required(dir_, "required",
                   With(ServerCert(), {"-min_protocol", "TLSv1.2", "-rev", "-CAfile", K("ca.pem"), "-Verify", "1",
                                       "-verify_return_error"}),
                   false);
  ASSERT_NE(optional.port(), 0) << ReadFile(optional.log());
  ASSERT_NE(required.port(), 0) << ReadFile(required.log());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialOptions options = ClientOptions(c.mask);
    if (c.withCertificate) {
      options.certificate = pki.client.certDer;
      options.privateKey = pki.client.keyDer;
    }
    SocketClient client(MakeCredentials(options), "localhost");
    ASSERT_TRUE(client.Connect((c.required ? required : optional).port()));
    EXPECT_EQ(client.Handshake(), c.handshake) << client.ctx().LastDetail();
    // Counts how often the context reported that the server asked for a certificate it had none
    // for. It is 1 exactly in the cases that connect without one.
    EXPECT_EQ(client.end().incompleteCredentials, c.incompleteCredentials);
    // The TLS 1.2 refusal leaves no connection to echo over.
    if (c.handshake != kSecOk) continue;
    ASSERT_TRUE(client.Send("ping\n"));
    EXPECT_EQ(client.ReadUntil("gnip\n"), c.echo) << client.ctx().LastDetail();
  }
  // The server log shows the client certificate's name, proving the certificate was actually sent
  // and accepted.
  EXPECT_NE(ReadFile(required.log()).find("test-client"), std::string::npos) << ReadFile(required.log());
}

TEST_F(TlsServerPeer, ServerStartsRenegotiation) {
  const TestPki& pki = TestPki::Get();
  struct Case {
    const char* name;
    const char* command;  // r: new handshake; R: new handshake asking for a certificate
    bool withCertificate;
    int incompleteCredentials;
  };
  const Case cases[] = {
      {"plain", "r", false, 0},
      {"asking for a certificate, none", "R", false, 1},
      {"asking for a certificate, given", "R", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, each with its own log and FIFO names, so earlier output cannot
    // satisfy later `WaitForLog` calls. `-no_resumption_on_reneg` forces a full new handshake.
    SServer server(dir_, std::string("reneg_") + c.command + (c.withCertificate ? "_cert" : ""),
                   With(ServerCert(), {"-CAfile", K("ca.pem"), "-tls1_2", "-no_resumption_on_reneg"}), true);
    ASSERT_NE(server.port(), 0) << ReadFile(server.log());
    CredentialOptions options = ClientOptions(kProtocolTls12);
    if (c.withCertificate) {
      options.certificate = pki.client.certDer;
      options.privateKey = pki.client.keyDer;
    }
    SocketClient client(MakeCredentials(options), "localhost");
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_EQ(client.Handshake(), kSecOk) << client.ctx().LastDetail();
    ASSERT_TRUE(client.Send("before-renegotiation\n"));
    // Waiting until the server has logged the data ensures the renegotiation command is issued on
    // an established, used connection.
    ASSERT_TRUE(WaitForLog(server.log(), "before-renegotiation"));

    ASSERT_TRUE(server.Command(c.command));
    // The condition requires both a counted renegotiation and its completion, since `handshaking`
    // alone is false before the server starts it.
    client.Drive([&] { return client.end().renegotiations == 1 && !client.end().handshaking; });
    EXPECT_EQ(client.end().renegotiations, 1);
    EXPECT_FALSE(client.end().handshaking) << std::hex << client.end().last;
    EXPECT_EQ(client.end().incompleteCredentials, c.incompleteCredentials);
    // The server logs this line when its side of the new handshake completes.
    ASSERT_TRUE(WaitForLog(server.log(), "SSL_do_handshake -> 1"));

    // Both directions work on the new keys.
    ASSERT_TRUE(client.Send("after-renegotiation\n"));
    EXPECT_TRUE(WaitForLog(server.log(), "after-renegotiation")) << ReadFile(server.log());
    // A FIFO line that is not a command is sent to the client as data, checking the
    // server-to-client direction.
    ASSERT_TRUE(server.Command("from-server"));
    EXPECT_EQ(client.ReadUntil("from-server\n"), kSecOk);
    if (c.withCertificate) {
      EXPECT_NE(ReadFile(server.log()).find("test-client"), std::string::npos);
    }
  }
}

TEST_F(TlsServerPeer, KeyUpdatesAndOurCloseNotify) {
  struct Case {
    const char* name;
    const char* command;  // k: server updates; K: and asks us to update too
  };
  for (const Case& c : {Case{"server updates", "k"}, Case{"server asks us to update", "K"}}) {
    SCOPED_TRACE(c.name);
    const bool asks = c.command[0] == 'K';
    // -msg logs every message the server receives: our key updates show there.
    SServer server(dir_, std::string("tls13_") + (asks ? "ask" : "own"),
                   With(ServerCert(), {"-CAfile", K("ca.pem"), "-tls1_3", "-msg"}), true);
    ASSERT_NE(server.port(), 0) << ReadFile(server.log());
    SocketClient client(MakeCredentials(ClientOptions(kProtocolTls13)), "localhost");
    ASSERT_TRUE(client.Connect(server.port()));
    ASSERT_EQ(client.Handshake(), kSecOk) << client.ctx().LastDetail();
    ASSERT_TRUE(client.Send("handshake-done\n"));
    ASSERT_TRUE(WaitForLog(server.log(), "handshake-done"));

    // Two rounds show that repeated updates keep working, not just the first.
    for (int round = 1; round <= 2; ++round) {
      ASSERT_TRUE(server.Command(c.command));
      const std::string down = "down-" + std::to_string(round);
      // The text is sent after the key update, so it arrives under the new keys.
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(server.Command(down));
      EXPECT_EQ(client.ReadUntil(down + "\n"), kSecOk) << client.ctx().LastDetail();
      const std::string up = "up-" + std::to_string(round);
      ASSERT_TRUE(client.Send(up + "\n"));
      EXPECT_TRUE(WaitForLog(server.log(), up)) << ReadFile(server.log());
    }
    const std::string log = ReadFile(server.log());
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    // Asked, we answer each update with our own; otherwise we send none.
    std::size_t answers = 0;
    // Counts KeyUpdate messages of length 5 the server received from us, restarting the search one
    // byte past each hit.
    for (std::size_t at = log.find("<<< TLS 1.3, Handshake [length 0005], KeyUpdate"); at != std::string::npos;
         at = log.find("<<< TLS 1.3, Handshake [length 0005], KeyUpdate", at + 1))
      ++answers;
    EXPECT_EQ(answers, asks ? 2u : 0u) << log;

    // Our close-notify is answered with the server's.
    std::string notify;
    // `Shutdown` only produces the close-notify bytes. Appending them to `wire` lets the next
    // `Drive` flush them before waiting.
    ASSERT_EQ(client.ctx().Shutdown(notify), kSecOk);
    client.end().wire += notify;
    EXPECT_EQ(client.Drive([] { return false; }), kSecContextExpired);
  }
}

}  // namespace
}  // namespace crv::platform::tls
