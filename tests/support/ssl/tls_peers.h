// TLS peers for the SSL tests: test certificates made with the `openssl`
// command, `openssl s_server` on a free loopback port, and pieces for
// scripted TLS servers written with OpenSSL in the test (for the byte
// shapes and endings a real server will not produce on demand).
//
//     std::string error;
//     const SslTestPki* pki = SslTestPki::Get(error);      // trusted for this process
//     SServer server;
//     ASSERT_TRUE(server.Start({"-cert", pki->Path("server.pem"), "-key", pki->Path("server.key"), "-rev"}));
//
//     OneShotServer peer([&](int fd) {
//       ScriptedTls tls(context.get(), fd);
//       tls.Handshake();
//       tls.Write("hello\n");
//       tls.Flush();
//     });
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/peer_process.h"

namespace crv::test {

// Certificates under one test root, made once per process in a temporary
// directory (elliptic-curve keys, PKCS#8 PEM):
//   ca                 the root "CN=Corvane Test Root, O=Test"
//   server             CN=localhost, DNS:localhost and IP:127.0.0.1, server use
//   other              CN=other.example, DNS:other.example
//   expired            like server, but its validity ended yesterday
//   untrusted          like server, self-signed (no path to the root)
//   client             CN=test-client, client use
//   client_untrusted   CN=test-client, self-signed
// Files: NAME.pem (certificate), NAME.key (key), NAME.der (certificate, DER),
// NAME.bundle.pem (certificate and key in one file).
// Get() also points this process's trust (SSL_CERT_FILE) at the root and its
// certificate stores at empty directories, so only the test root is trusted.
class SslTestPki {
 public:
  // nullptr with `error` set when the openssl command failed or is missing.
  static const SslTestPki* Get(std::string& error);

  std::string Path(std::string_view file) const { return dir_.File(std::string(file)); }
  std::string Read(std::string_view file) const { return ReadFile(Path(file)); }

 private:
  bool Make(std::string& error);
  TempDir dir_;
};

// `openssl s_server` on 127.0.0.1 (an ephemeral port it reports itself).
// With `commands` its standard input is a FIFO that Command() writes to
// (interactive mode: "r" renegotiates, other lines are sent to the client).
class SServer {
 public:
  SServer() = default;
  SServer(const SServer&) = delete;
  SServer& operator=(const SServer&) = delete;

  bool Start(const std::vector<std::string>& args, bool commands = false);
  void Stop() { process_.Stop(); }
  int port() const { return port_; }
  const std::string& failure() const { return failure_; }
  std::string Log() const { return ReadFile(process_.log()); }
  bool WaitForLog(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // One line to the interactive server.
  bool Command(std::string_view line);

 private:
  TempDir dir_;
  PeerProcess process_;
  std::string fifo_;
  int port_ = 0;
  std::string failure_;
};

// An OpenSSL server context for scripted peers.
class ServerTlsContext {
 public:
  // `version` 0 allows TLS 1.2 and 1.3, else exactly that version (TLS1_2_VERSION, ...).
  ServerTlsContext(const std::string& certFile, const std::string& keyFile, int version = 0);
  ~ServerTlsContext();
  ServerTlsContext(const ServerTlsContext&) = delete;
  ServerTlsContext& operator=(const ServerTlsContext&) = delete;
  SSL_CTX* get() const { return ctx_; }
  bool ok() const { return ok_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  bool ok_ = false;
};

// An OpenSSL client context for tests of the server side: trusts `caFile`,
// presents `certFile`/`keyFile` when given.
class ClientTlsContext {
 public:
  ClientTlsContext(const std::string& caFile, const std::string& certFile = {}, const std::string& keyFile = {},
                   int version = 0);
  ~ClientTlsContext();
  ClientTlsContext(const ClientTlsContext&) = delete;
  ClientTlsContext& operator=(const ClientTlsContext&) = delete;
  SSL_CTX* get() const { return ctx_; }
  bool ok() const { return ok_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  bool ok_ = false;
};

// One TLS session on a blocking socket, run through memory buffers so that a
// script decides how the bytes go on the wire: what OpenSSL writes stays
// pending until Flush (or TakePending, to send it in pieces or together with
// other bytes).
class ScriptedTls {
 public:
  ScriptedTls(SSL_CTX* ctx, int fd, bool server = true);
  ~ScriptedTls();
  ScriptedTls(const ScriptedTls&) = delete;
  ScriptedTls& operator=(const ScriptedTls&) = delete;

  // Runs the handshake. With `holdLastFlight` the bytes of the last step stay pending.
  bool Handshake(bool holdLastFlight = false);
  // Encrypts into the pending bytes.
  bool Write(std::string_view plaintext);
  // Our close-notify into the pending bytes.
  bool Shutdown();
  // TLS 1.2 server: asks for a new handshake (pending) and completes it
  // while reading.
  bool Renegotiate();
  std::string TakePending();
  bool Flush();
  // Decrypted bytes until `count` have come, the peer's close-notify or the
  // end of the stream.
  std::string Read(size_t count);
  // Decrypted bytes up to and including the first LF.
  std::string ReadLine();
  bool closeNotifyReceived() const { return closeNotify_; }
  // Raw bytes after the session (what OpenSSL had read ahead comes first).
  std::string ReadRaw(size_t count);
  std::string ReadRawLine();
  // Whether the raw stream ended.
  bool eof() const { return eof_; }
  SSL* ssl() const { return ssl_; }

 private:
  bool Receive();
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  int fd_;
  std::string pending_;
  bool closeNotify_ = false;
  bool eof_ = false;
};

// A one-shot signal between a scripted peer's thread and the test.
class Gate {
 public:
  void Open();
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace crv::test
