/*
 * Starts the external programs that the component tests talk to, each on a loopback port owned by
 * the test. Launch is the common path: it builds the command line for a port, starts the process
 * with its output in peer.log, and waits for the port to accept connections, moving to a new port
 * if the program exits first. The TLS peers first create a self-signed certificate with openssl in
 * the peer's temporary directory and pass its paths on the command line.
 */
#include "ipport_peers.h"

#include <chrono>
#include <cstdlib>

namespace crv::test {

namespace {

// The arguments come in order as cert, key, port, greeting, afterGoAhead, then "tls" or "plain",
// matching the argv that StartTlsServer builds. Connections are served one at a time, and a
// connection that closes before a full line is dropped as a readiness probe.
const char* kStartTlsScript = R"PY(
import socket, ssl, sys
cert, key, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
greeting, after, speaks_tls = sys.argv[4].encode(), sys.argv[5].encode(), sys.argv[6] == "tls"
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(4)
def serve(conn):
    if greeting:
        conn.sendall(greeting + b"\r\n")
    first = b""
    # One byte at a time: nothing after the command line may be taken here.
    while not first.endswith(b"\r\n"):
        b = conn.recv(1)
        if not b:
            return  # a readiness probe
        first += b
    conn.sendall(b"220 go ahead\r\n" + after)
    if not speaks_tls:
        conn.sendall(b"250 still plain\r\n")
        while conn.recv(4096):
            pass
        return
    tls = ctx.wrap_socket(conn, server_side=True)
    pending = b""
    while True:
        data = tls.recv(4096)
        if not data:
            break
        pending += data
        while b"\r\n" in pending:
            line, pending = pending.split(b"\r\n", 1)
            tls.sendall(b"secure:" + line + b"\r\n")
    tls.close()

while True:
    conn, _ = listener.accept()
    try:
        serve(conn)
    except (OSError, ssl.SSLError):
        pass
    conn.close()
)PY";

}  // namespace

bool TestCertificate::Make(const TempDir& dir, std::string& failure) {
  certPath = dir.File("cert.pem");
  keyPath = dir.File("key.pem");
  // Paths are wrapped in single quotes for the shell, and all openssl output goes to req.log so
  // that a failure can quote it.
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                        " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                        keyPath + "' -out '" + certPath + "' >'" + dir.File("req.log") + "' 2>&1";
  if (std::system(command.c_str()) != 0) {
    failure = "openssl req failed: " + ReadFile(dir.File("req.log"));
    return false;
  }
  return true;
}

bool LoopbackPeer::Launch(const std::function<std::vector<std::string>(int port)>& argvFor, std::string& failure) {
  constexpr int kAttempts = 5;
  const std::string log = dir_.File("peer.log");
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // The first attempt uses the port chosen when the object was built; each retry picks a fresh
    // one.
    if (attempt > 1) port_ = FreeLoopbackPort();
    const std::vector<std::string> argv = argvFor(port_);
    // A program that cannot start at all fails at once, with no retry.
    if (!process_.Start(argv, log)) {
      failure = argv[0] + " did not start";
      return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls in 100 ms steps for up to 10 s, leaving early once the process has exited, which is
    // the sign that its bind failed.
    while (std::chrono::steady_clock::now() < end) {
      if (WaitForPort(port_, std::chrono::milliseconds(100))) return true;
      if (!process_.Running()) break;
    }
    failure = argv[0] + " did not open port " + std::to_string(port_) + ": " + ReadFile(log);
    // The process is stopped before the next attempt; after five failed attempts, failure holds
    // the message from the last one.
    process_.Stop();
  }
  return false;
}

bool EchoServer::Start(std::string& failure) {
  // Blocks of one pipe page: socat's PIPE echo writes into a pipe it alone
  // drains, and a larger write into a nearly full pipe blocks it for good.
  return Launch(
      [](int port) {
        // With fork, each accepted connection gets its own echo child while the listener keeps
        // accepting.
        return std::vector<std::string>{"socat", "-b", "4096",
                                        "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"};
      },
      failure);
}

bool ReverseServer::Start(std::string& failure) {
  // The certificate must exist before the command line refers to its paths.
  if (!cert_.Make(dir_, failure)) return false;
  return Launch(
      [this](int port) {
        return std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                        cert_.certPath, "-key", cert_.keyPath, "-min_protocol", "TLSv1.2", "-rev"};
      },
      failure);
}

bool StartTlsServer::Start(std::string& failure, const Options& options) {
  if (!cert_.Make(dir_, failure)) return false;
  std::string script = dir_.Write("starttls.py", kStartTlsScript);
  return Launch(
      [&](int port) {
        return std::vector<std::string>{"python3",        script,           cert_.certPath,
                                        cert_.keyPath,    std::to_string(port), options.greeting,
                                        options.afterGoAhead, options.speaksTls ? "tls" : "plain"};
      },
      failure);
}

}  // namespace crv::test
