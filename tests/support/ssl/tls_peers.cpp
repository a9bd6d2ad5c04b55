/*
 * Builds TLS peers for tests. SslTestPki makes, once per process, a test root and leaf
 * certificates with the openssl command line in a temporary directory, then points the trust
 * variables at them. SServer runs openssl s_server on a loopback port it reads from the log and
 * can feed commands through a FIFO. ScriptedTls drives an OpenSSL session over memory BIOs on a
 * given socket, so the test decides when each flight goes out. Gate lets threads wait for a
 * one-time signal.
 */
#include "support/ssl/tls_peers.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>

namespace crv::test {
namespace {

using namespace std::chrono_literals;

bool Run(const std::string& dir, const std::string& command, std::string& error) {
  // Each command runs in the directory through the shell, with its output appended to openssl.log.
  // On failure the error carries the whole log so far, not just this command's output.
  std::string line = "cd '" + dir + "' && " + command + " >>'" + dir + "/openssl.log' 2>&1";
  if (std::system(line.c_str()) != 0) {
    error = "failed: " + command + "\n" + ReadFile(dir + "/openssl.log");
    return false;
  }
  return true;
}

struct Leaf {
  const char* name;
  const char* subject;
  const char* extensions;
  int days;
};

constexpr const char* kServerUse =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
constexpr const char* kClientUse =
    "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n";

}  // namespace

// --- certificates ------------------------------------------------------------------

const SslTestPki* SslTestPki::Get(std::string& error) {
  // The PKI pointer and failure text are shared by the whole process. The first call decides them,
  // and later calls return the same pointer or the same error without retrying. The object is
  // never deleted, so its directory lasts for the run.
  static SslTestPki* pki = nullptr;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    if (FindProgram("openssl").empty()) {
      failure = "openssl is not installed";
      return;
    }
    auto* made = new SslTestPki();
    if (!made->Make(failure)) {
      delete made;
      return;
    }
    pki = made;
  });
  error = failure;
  return pki;
}

bool SslTestPki::Make(std::string& error) {
  const std::string& d = dir_.path();
  // The request config has an empty distinguished name section, so openssl req takes the subject
  // only from -subj.
  dir_.Write("req.cnf", "[req]\ndistinguished_name = dn\n[dn]\n");
  // Every key is a fresh P-256 EC key; callers append the output file name.
  const std::string key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
  if (!Run(d, key + "ca.key", error)) return false;
  if (!Run(d,
           "openssl req -config req.cnf -x509 -new -key ca.key -out ca.pem -days 3650 "
           "-subj '/CN=Corvane Test Root/O=Test' -addext 'basicConstraints=critical,CA:TRUE' "
           "-addext 'keyUsage=critical,keyCertSign,cRLSign'",
           error))
    return false;

  const std::string serverNames = std::string(kServerUse) + "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  // The other certificate carries a name that does not match localhost, while expired has the same
  // names as server.
  const Leaf leaves[] = {
      {"server", "/CN=localhost", serverNames.c_str(), 30},
      {"other", "/CN=other.example", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                     "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:other.example\n", 30},
      // Valid until a day before it was made: expired from the start.
      {"expired", "/CN=localhost", serverNames.c_str(), -1},
      {"client", "/CN=test-client", kClientUse, 30},
  };
  for (const Leaf& leaf : leaves) {
    const std::string n = leaf.name;
    dir_.Write(n + ".ext", leaf.extensions);
    if (!Run(d, key + n + ".key", error)) return false;
    if (!Run(d, "openssl req -config req.cnf -new -key " + n + ".key -out " + n + ".csr -subj '" + leaf.subject + "'",
             error))
      return false;
    // -CAcreateserial writes ca.srl on first use and later signings read and advance it, so the
    // leaves get distinct serials.
    if (!Run(d,
             "openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days " +
                 std::to_string(leaf.days) + " -extfile " + n + ".ext -out " + n + ".pem",
             error))
      return false;
  }
  // Self-signed: no chain to the root.
  const struct {
    const char* name;
    const char* subject;
    const char* extensions;
  } selfSigned[] = {
      {"untrusted", "/CN=localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
      {"client_untrusted", "/CN=test-client", "extendedKeyUsage=clientAuth"},
  };
  // No .ext file is used here; the single extension goes in through -addext.
  for (const auto& s : selfSigned) {
    const std::string n = s.name;
    if (!Run(d, key + n + ".key", error)) return false;
    if (!Run(d,
             "openssl req -config req.cnf -x509 -new -key " + n + ".key -out " + n + ".pem -days 30 -subj '" +
                 s.subject + "' -addext '" + s.extensions + "'",
             error))
      return false;
  }
  for (const char* n : {"ca", "server", "other", "expired", "client", "untrusted", "client_untrusted"}) {
    const std::string name = n;
    // Each certificate also gets a DER copy and a bundle of certificate followed by key, mode
    // 0600.
    if (!Run(d, "openssl x509 -in " + name + ".pem -outform der -out " + name + ".der", error)) return false;
    dir_.Write(name + ".bundle.pem", Read(name + ".pem") + Read(name + ".key"), 0600);
  }

  // Only the test root is trusted, and certificate stores start empty.
  mkdir(Path("certs").c_str(), 0700);
  mkdir(Path("stores").c_str(), 0700);
  mkdir(Path("machine_stores").c_str(), 0700);
  // Overwriting replaces any value from the caller's environment for the whole process, including
  // PeerProcess children, which inherit environ.
  setenv("SSL_CERT_FILE", Path("ca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", Path("certs").c_str(), 1);
  setenv("CORVANE_CERT_HOME", Path("stores").c_str(), 1);
  setenv("CORVANE_MACHINE_CERT_HOME", Path("machine_stores").c_str(), 1);
  return true;
}

// --- s_server ----------------------------------------------------------------------

bool SServer::Start(const std::vector<std::string>& args, bool commands) {
  // exec makes the shell replace itself with openssl, so the PeerProcess PID is the server's own.
  // stdbuf line-buffers its output so the ACCEPT line reaches the log promptly.
  std::string line = "exec stdbuf -oL -eL openssl s_server -accept 127.0.0.1:0";
  for (const std::string& a : args) line += " '" + a + "'";
  if (commands) {
    fifo_ = dir_.File("commands");
    if (mkfifo(fifo_.c_str(), 0600) != 0) {
      failure_ = "mkfifo failed";
      return false;
    }
    // Opened read-write by the server: our writes never give it end-of-file.
    line += " <>'" + fifo_ + "'";
  } else {
    line += " </dev/null";
  }
  if (!process_.Start({"sh", "-c", line}, dir_.File("s_server.log"))) {
    failure_ = "cannot start openssl s_server";
    return false;
  }
  // The port the kernel chose is parsed from the ACCEPT line, and polling stops early once the
  // process has exited.
  static const std::regex accept("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = Log();
    std::smatch m;
    if (std::regex_search(text, m, accept)) {
      port_ = std::stoi(m[1]);
      return true;
    }
    if (!process_.Running()) break;
    std::this_thread::sleep_for(20ms);
  }
  failure_ = "s_server did not start listening:\n" + Log();
  return false;
}

bool SServer::WaitForLog(std::string_view text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool SServer::Command(std::string_view line) {
  // Non-blocking: a server that is gone must not hang the test.
  const int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // With O_NONBLOCK, opening the write end fails at once when no process holds the FIFO open for
  // reading.
  if (fd < 0) return false;
  std::string text = std::string(line) + "\n";
  // A short or failed write counts as failure, and the newline ends the command line.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// --- OpenSSL contexts -----------------------------------------------------------------

ServerTlsContext::ServerTlsContext(const std::string& certFile, const std::string& keyFile, int version) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) return;
  // Version 0 allows TLS 1.2 and newer; any other value pins both minimum and maximum to that
  // version.
  SSL_CTX_set_min_proto_version(ctx_, version != 0 ? version : TLS1_2_VERSION);
  if (version != 0) SSL_CTX_set_max_proto_version(ctx_, version);
  ok_ = SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
}

ServerTlsContext::~ServerTlsContext() { SSL_CTX_free(ctx_); }

ClientTlsContext::ClientTlsContext(const std::string& caFile, const std::string& certFile,
                                   const std::string& keyFile, int version) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return;
  SSL_CTX_set_min_proto_version(ctx_, version != 0 ? version : TLS1_2_VERSION);
  if (version != 0) SSL_CTX_set_max_proto_version(ctx_, version);
  // Only caFile is trusted. The client certificate and key are loaded only when certFile is given,
  // and ok_ stays false if any step fails.
  ok_ = SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) == 1;
  if (ok_ && !certFile.empty())
    ok_ = SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
}

ClientTlsContext::~ClientTlsContext() { SSL_CTX_free(ctx_); }

// --- a scripted session --------------------------------------------------------------

ScriptedTls::ScriptedTls(SSL_CTX* ctx, int fd, bool server) : fd_(fd) {
  ssl_ = SSL_new(ctx);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  // SSL_set_bio hands both BIOs to ssl_, so the SSL_free in the destructor releases them too.
  SSL_set_bio(ssl_, in_, out_);
  if (server)
    SSL_set_accept_state(ssl_);
  else
    SSL_set_connect_state(ssl_);
}

ScriptedTls::~ScriptedTls() { SSL_free(ssl_); }

std::string ScriptedTls::TakePending() {
  // Drains everything OpenSSL has queued in the output BIO, then hands it over and leaves nothing
  // pending.
  char buffer[16384];
  int n;
  while ((n = BIO_read(out_, buffer, sizeof buffer)) > 0) pending_.append(buffer, static_cast<size_t>(n));
  std::string out;
  out.swap(pending_);
  return out;
}

bool ScriptedTls::Flush() {
  std::string bytes = TakePending();
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and any zero or negative return ends
    // the flush as failure.
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ScriptedTls::Receive() {
  char buffer[16384];
  ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  // Ciphertext only goes into the input BIO; OpenSSL decrypts it on the next SSL call.
  BIO_write(in_, buffer, static_cast<int>(n));
  return true;
}

bool ScriptedTls::Handshake(bool holdLastFlight) {
  for (;;) {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) break;
    // Only WANT_READ continues: queued output is flushed and more input received before the next
    // attempt.
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
      Flush();  // the alert
      return false;
    }
    if (!Flush() || !Receive()) return false;
  }
  // With holdLastFlight the final handshake bytes stay queued until the next Flush, TakePending or
  // Read.
  return holdLastFlight || Flush();
}

bool ScriptedTls::Write(std::string_view plaintext) {
  if (plaintext.empty()) return true;
  // The encrypted record is only queued in out_, and nothing reaches the socket until Flush or a
  // Read.
  return SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size())) == static_cast<int>(plaintext.size());
}

// Queues close_notify, which like Write goes out on the next Flush.
bool ScriptedTls::Shutdown() { return SSL_shutdown(ssl_) >= 0; }

bool ScriptedTls::Renegotiate() {
  if (SSL_renegotiate(ssl_) != 1) return false;
  // The result is ignored because, over memory BIOs, the handshake can only advance once the peer
  // replies.
  SSL_do_handshake(ssl_);  // writes the request; the rest completes while reading
  return true;
}

std::string ScriptedTls::Read(size_t count) {
  std::string out;
  char buffer[16384];
  // Stops at count bytes, at the peer's close_notify, on any error other than WANT_READ, or when
  // the socket ends.
  while (out.size() < count && !closeNotify_) {
    int n = SSL_read(ssl_, buffer, static_cast<int>(std::min(sizeof buffer, count - out.size())));
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN) {
      closeNotify_ = true;
      break;
    }
    if (e != SSL_ERROR_WANT_READ) break;
    // Answers (key updates, renegotiation) go out before we wait.
    if (!Flush() || !Receive()) break;
  }
  // The final Flush sends anything OpenSSL produced while reading, such as a handshake reply.
  Flush();
  return out;
}

std::string ScriptedTls::ReadLine() {
  std::string out;
  // Reads one byte at a time so nothing after the newline is consumed. At end of stream it returns
  // what it has, possibly without a newline.
  while (out.empty() || out.back() != '\n') {
    std::string c = Read(1);
    if (c.empty()) break;
    out += c;
  }
  return out;
}

std::string ScriptedTls::ReadRaw(size_t count) {
  std::string out;
  char buffer[4096];
  // Bytes OpenSSL has not looked at yet come first.
  while (out.size() < count && BIO_ctrl_pending(in_) > 0) {
    int n = BIO_read(in_, buffer, static_cast<int>(std::min(sizeof buffer, count - out.size())));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  // The rest comes straight from the socket, unseen by OpenSSL, and a result shorter than count
  // means the socket ended.
  while (out.size() < count) {
    ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (n <= 0) {
      eof_ = true;
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::string ScriptedTls::ReadRawLine() {
  std::string out;
  while (out.empty() || out.back() != '\n') {
    std::string c = ReadRaw(1);
    if (c.empty()) break;
    out += c;
  }
  return out;
}

// --- gate ------------------------------------------------------------------------------

void Gate::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  // open_ is set under the mutex so that a waiter cannot test it and then sleep between the set
  // and the notify.
  open_ = true;
  cv_.notify_all();
}

bool Gate::Wait(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns true once Open has been called, even when it was called before Wait, and false if
  // limit passes first.
  return cv_.wait_for(lock, limit, [this] { return open_; });
}

}  // namespace crv::test
