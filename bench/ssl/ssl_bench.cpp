// TLS client throughput and handshake rate over loopback: SslClient (the
// DataIn path: read notification, receive routine, record decryption, SSL
// line buffer, DataIn) next to a minimal OpenSSL client (SSL_connect, then
// SSL_read into 16 KiB until the end), both against the same OpenSSL server
// thread in this process, in one run.
//
//   bulk:       1 GiB (CRV_BENCH_BYTES to change) sent by the server in 16 KiB
//               records; prints MiB/s of each client and the ratio.
//   handshakes: full handshakes (no session reuse) per second, each followed
//               by a close; prints both rates and the ratio. Ours pins the
//               server certificate (no chain check, like the minimal client);
//               a second figure shows ours with the chain check, next to the
//               minimal client verifying the chain and name itself.
//
//   chain:      the same with a server that sends an intermediate CA after its
//               certificate (only the root is trusted): ours with the chain
//               check next to the minimal client verifying chain and name.
//
// CRV_SSL_BENCH=bulk, =handshakes or =chain runs one part only (for
// profiling); =handshakes runs the chain part too.
//
// Each measurement runs three times, interleaved; the best run counts. The
// client thread's own CPU time is shown too: on a machine shared with other
// work it is the steadier comparison. Nothing here passes or fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "net/ssl_client.h"

#include "support/loopback.h"
#include "support/thread_cpu.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kRecord = 16384;

using crv::bench::ThreadCpuSeconds;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "ssl_bench: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

std::string PemOf(X509* cert) {
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  return pem;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) Die("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A P-256 certificate made in memory: a CA or a localhost server certificate,
// self-signed when no issuer is given.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;

  Identity(const char* commonName, bool ca, const Identity* issuer) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (key == nullptr || cert == nullptr) Die("cannot make a key");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial_++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    X509* signer = issuer != nullptr ? issuer->cert : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    X509_set_pubkey(cert, key);
    AddExtension(cert, signer, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) AddExtension(cert, signer, NID_authority_key_identifier, "keyid");
    if (ca) {
      AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
      AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      AddExtension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
      AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    }
    if (X509_sign(cert, issuer != nullptr ? issuer->key : key, EVP_sha256()) == 0) Die("cannot sign");
    pem = PemOf(cert);
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }

 private:
  static inline long serial_ = 1;
};

int Listen(int& port) {
  int fd = crv::bench::ListenOnLoopback(64, port);
  if (fd < 0) Die("cannot listen");
  return fd;
}

// The server both clients talk to: one connection at a time; each gets
// `bulkBytes` of records (0: just the handshake), then a close-notify.
class Server {
 public:
  // `intermediate`: sent after the certificate in every handshake.
  explicit Server(const Identity& id, const Identity* intermediate = nullptr) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    if (SSL_CTX_use_certificate(ctx_, id.cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, id.key) != 1)
      Die("server identity");
    if (intermediate != nullptr && SSL_CTX_add1_chain_cert(ctx_, intermediate->cert) != 1) Die("server chain");
    // Every handshake is a full one.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx_, 0);
    listener_ = Listen(port_);
    pattern_.resize(kRecord);
    for (size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<char>('a' + i % 26);
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  void SetBulkBytes(size_t n) { bulkBytes_ = n; }

 private:
  void Run() {
    while (!stop_) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        size_t left = bulkBytes_;
        while (left > 0) {
          int n = static_cast<int>(std::min(left, pattern_.size()));
          if (SSL_write(ssl, pattern_.data(), n) != n) break;
          left -= static_cast<size_t>(n);
        }
        SSL_shutdown(ssl);
        // Waits for the client to go before the next connection.
        char c;
        while (SSL_read(ssl, &c, 1) > 0) {
        }
      }
      SSL_free(ssl);
      close(fd);
      ERR_clear_error();
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::string pattern_;
  std::atomic<size_t> bulkBytes_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --- the minimal OpenSSL client ------------------------------------------------------

int Connect(int port) {
  int fd = crv::bench::ConnectToLoopback(port);
  if (fd < 0) Die("connect");
  return fd;
}

class MinimalClient {
 public:
  // With `trustFile` the server's chain and name are verified against it, as
  // ours does when no certificate is pinned.
  explicit MinimalClient(const char* trustFile = nullptr) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (trustFile == nullptr) {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
      return;
    }
    if (SSL_CTX_load_verify_locations(ctx_, trustFile, nullptr) != 1) Die("trust file for the minimal client");
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    verify_ = true;
  }
  ~MinimalClient() { SSL_CTX_free(ctx_); }

  // Handshake, read to the end; the bytes read.
  size_t Session(int port) {
    int fd = Connect(port);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (verify_) SSL_set1_host(ssl, "localhost");
    size_t total = 0;
    if (SSL_connect(ssl) != 1 && verify_) Die("the minimal client's verification failed");
    if (SSL_is_init_finished(ssl)) {
      static char buffer[kRecord];
      for (;;) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    return total;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  bool verify_ = false;
};

// --- ours ---------------------------------------------------------------------------------

class CountingSslClient : public crv::net::SslClient {
 public:
  size_t bytes = 0;
  size_t pieces = 0;
  bool connected = false;
  bool ended = false;

 protected:
  void FireConnectionStatus(std::string_view, crv::Rc, std::string_view) override {}
  void FireConnected(crv::Rc code, std::string_view description) override {
    connected = code == 0;
    if (code != 0) {
      std::fprintf(stderr, "connect failed: %d %.*s\n", code, static_cast<int>(description.size()), description.data());
      ended = true;
    }
  }
  void FireDisconnected(crv::Rc, std::string_view) override { ended = true; }
  void FireError(crv::Rc code, std::string_view description) override {
    std::fprintf(stderr, "error %d %.*s\n", code, static_cast<int>(description.size()), description.data());
  }
  void FireReadyToSend() override {}

 public:
  void SetSslSetting(std::string_view request) {
    std::string buffer;
    crv::ConfigAnswer answer(buffer);
    Config(crv::ParseConfigRequest(request), answer);
  }

 protected:
  void FireDataIn(char*, size_t length, bool) override {
    bytes += length;
    ++pieces;
  }
  // The server's close-notify ends a transfer; the connection is closed then.
  void FireSSLStatus(std::string_view message) override {
    if (message == "Server signaled end of session.") ended = true;
  }
  void FireSSLServerAuthentication(std::string_view, std::string_view, std::string_view, std::string_view,
                                   bool&) override {}
};

struct Result {
  double seconds = 0;
  double cpuSeconds = 0;
  size_t bytes = 0;
  size_t count = 0;  // handshakes
};

void Prepare(CountingSslClient& client, int port, const std::string& pin, int32_t maxLine) {
  if (!pin.empty()) client.SetSSLAcceptServerCert(pin);
  client.SetMaxLineLength(maxLine);
  client.SetRemoteHost("localhost");
  client.SetRemotePort(port);
}

Result OurBulk(Server& server, size_t total, const std::string& pin, int32_t maxLine) {
  server.SetBulkBytes(total);
  CountingSslClient client;
  Prepare(client, server.port(), pin, maxLine);
  auto start = Clock::now();
  double cpu = ThreadCpuSeconds();
  if (client.SetConnected(true) != 0) Die("our connect");
  while (!client.ended) client.WaitStep(client.selectWaitMillis());
  client.SetConnected(false);
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpuSeconds = ThreadCpuSeconds() - cpu;
  r.bytes = client.bytes;
  return r;
}

Result MinimalBulk(Server& server, size_t total) {
  server.SetBulkBytes(total);
  MinimalClient client;
  auto start = Clock::now();
  double cpu = ThreadCpuSeconds();
  Result r;
  r.bytes = client.Session(server.port());
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpuSeconds = ThreadCpuSeconds() - cpu;
  return r;
}

Result OurHandshakes(Server& server, double seconds, const std::string& pin, bool keepCredentials = false) {
  server.SetBulkBytes(0);
  CountingSslClient client;
  Prepare(client, server.port(), pin, 2048);
  // The server resumes nothing, so kept credentials still make full handshakes.
  if (keepCredentials) client.SetSslSetting("ReuseSSLSession=true");
  Result r;
  auto start = Clock::now();
  double cpu = ThreadCpuSeconds();
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    client.connected = client.ended = false;
    if (client.SetConnected(true) != 0) Die("our connect");
    while (!client.connected && !client.ended) client.WaitStep(client.selectWaitMillis());
    if (!client.connected) Die("our handshake");
    client.SetConnected(false);
    ++r.count;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpuSeconds = ThreadCpuSeconds() - cpu;
  return r;
}

Result MinimalHandshakes(Server& server, double seconds, const char* trustFile = nullptr) {
  server.SetBulkBytes(0);
  MinimalClient client(trustFile);
  Result r;
  auto start = Clock::now();
  double cpu = ThreadCpuSeconds();
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    client.Session(server.port());
    ++r.count;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpuSeconds = ThreadCpuSeconds() - cpu;
  return r;
}

double MiBps(const Result& r) { return static_cast<double>(r.bytes) / r.seconds / (1024.0 * 1024.0); }
double PerSecond(const Result& r) { return static_cast<double>(r.count) / r.seconds; }

template <class Better>
Result Best(const std::vector<Result>& runs, Better better) {
  return *std::max_element(runs.begin(), runs.end(), [&](const Result& a, const Result& b) { return better(b, a); });
}

double LeastCpuPer(const std::vector<Result>& runs, bool perByte) {
  double best = 1e30;
  for (const Result& r : runs) {
    double units = perByte ? static_cast<double>(r.bytes) / (1u << 30) : static_cast<double>(r.count);
    if (units > 0) best = std::min(best, r.cpuSeconds / units);
  }
  return best;
}

void BulkPart(Server& server, size_t total, const std::string& pin);
void HandshakePart(Server& server, const std::string& pin, const char* trustFile);
void ChainPart(Server& server, const char* trustFile);

}  // namespace

int main() {
  size_t total = size_t{1} << 30;
  if (const char* env = std::getenv("CRV_BENCH_BYTES")) total = std::strtoull(env, nullptr, 10);
  Identity id("localhost", false, nullptr);
  Server server(id);
  // A second server sends its certificate with the intermediate CA that
  // issued it; only the root above them is trusted.
  Identity root("Bench Root CA", true, nullptr);
  Identity intermediate("Bench Intermediate CA", true, &root);
  Identity leaf("localhost", false, &intermediate);
  Server chainServer(leaf, &intermediate);
  // The chain check trusts the self-signed certificate and the root through
  // this file.
  char trust[] = "/tmp/crv-ssl-bench-XXXXXX";
  int trustFd = mkstemp(trust);
  std::string trusted = id.pem + root.pem;
  if (trustFd < 0 || write(trustFd, trusted.data(), trusted.size()) != static_cast<ssize_t>(trusted.size()))
    Die("trust file");
  close(trustFd);
  setenv("SSL_CERT_FILE", trust, 1);

  const std::string only = std::getenv("CRV_SSL_BENCH") != nullptr ? std::getenv("CRV_SSL_BENCH") : "";
  if (only.empty() || only == "bulk") BulkPart(server, total, id.pem);
  if (only.empty() || only == "handshakes") HandshakePart(server, id.pem, trust);
  if (only.empty() || only == "handshakes" || only == "chain") ChainPart(chainServer, trust);
  unlink(trust);
  return 0;
}

namespace {

void BulkPart(Server& server, size_t total, const std::string& pin) {
  std::vector<Result> minimal, ours, oursSmall;
  for (int round = 0; round < 3; ++round) {
    minimal.push_back(MinimalBulk(server, total));
    ours.push_back(OurBulk(server, total, pin, 65536));
    oursSmall.push_back(OurBulk(server, total, pin, 2048));
  }
  auto faster = [](const Result& a, const Result& b) { return a.seconds < b.seconds; };
  Result m = Best(minimal, faster), o = Best(ours, faster), s = Best(oursSmall, faster);
  for (const Result* r : {&m, &o, &s}) {
    if (r->bytes != total) {
      std::fprintf(stderr, "short transfer: %zu of %zu bytes\n", r->bytes, total);
      std::exit(1);
    }
  }
  std::printf("TLS 1.3 bulk receive over loopback, %zu MiB per run, best of 3\n", total >> 20);
  std::printf("  minimal OpenSSL client (SSL_read, 16 KiB)      %9.1f MiB/s\n", MiBps(m));
  std::printf("  SslClient DataIn, MaxLineLength 65536          %9.1f MiB/s   ratio %.2fx\n", MiBps(o),
              MiBps(o) / MiBps(m));
  std::printf("  SslClient DataIn, MaxLineLength 2048 (default) %9.1f MiB/s   ratio %.2fx\n", MiBps(s),
              MiBps(s) / MiBps(m));
  double cm = LeastCpuPer(minimal, true), co = LeastCpuPer(ours, true), cs = LeastCpuPer(oursSmall, true);
  std::printf("  client thread CPU per GiB (least of 3): minimal %.3f s, ours %.3f s (%.2fx), ours/2048 %.3f s (%.2fx)\n",
              cm, co, cm / co, cs, cm / cs);
}

void HandshakePart(Server& server, const std::string& pin, const char* trustFile) {
  const double window = 2.0;
  std::vector<Result> hm, hmv, ho, hv, hk;
  for (int round = 0; round < 3; ++round) {
    hm.push_back(MinimalHandshakes(server, window));
    hmv.push_back(MinimalHandshakes(server, window, trustFile));
    ho.push_back(OurHandshakes(server, window, pin));
    hv.push_back(OurHandshakes(server, window, {}));
    hk.push_back(OurHandshakes(server, window, pin, true));
  }
  auto more = [](const Result& a, const Result& b) { return PerSecond(a) > PerSecond(b); };
  Result hmb = Best(hm, more), hmvb = Best(hmv, more), hob = Best(ho, more), hvb = Best(hv, more),
         hkb = Best(hk, more);
  std::printf("\nTLS 1.3 full handshakes (P-256, connect, handshake, close), best of 3 runs of %.0f s\n", window);
  std::printf("  minimal OpenSSL client               %8.0f /s\n", PerSecond(hmb));
  std::printf("  minimal client, chain and name verified %5.0f /s\n", PerSecond(hmvb));
  std::printf("  SslClient, pinned certificate        %8.0f /s   ratio %.2fx\n", PerSecond(hob),
              PerSecond(hob) / PerSecond(hmb));
  std::printf("  SslClient, chain and name checked    %8.0f /s   ratio %.2fx  (%.2fx of the verifying minimal client)\n",
              PerSecond(hvb), PerSecond(hvb) / PerSecond(hmb), PerSecond(hvb) / PerSecond(hmvb));
  std::printf("  SslClient, pinned, credentials kept   %8.0f /s   ratio %.2fx  (ReuseSSLSession; nothing resumed)\n",
              PerSecond(hkb), PerSecond(hkb) / PerSecond(hmb));
  double hcm = LeastCpuPer(hm, false), hcmv = LeastCpuPer(hmv, false), hco = LeastCpuPer(ho, false),
         hcv = LeastCpuPer(hv, false), hck = LeastCpuPer(hk, false);
  std::printf("  client thread CPU per handshake: minimal %.0f us, minimal verifying %.0f us, pinned %.0f us (%.2fx),"
              " checked %.0f us (%.2fx, %.2fx of verifying), kept %.0f us (%.2fx)\n",
              hcm * 1e6, hcmv * 1e6, hco * 1e6, hcm / hco, hcv * 1e6, hcm / hcv, hcmv / hcv, hck * 1e6, hcm / hck);
}

void ChainPart(Server& server, const char* trustFile) {
  const double window = 2.0;
  std::vector<Result> minimal, ours;
  for (int round = 0; round < 3; ++round) {
    minimal.push_back(MinimalHandshakes(server, window, trustFile));
    ours.push_back(OurHandshakes(server, window, {}));
  }
  auto more = [](const Result& a, const Result& b) { return PerSecond(a) > PerSecond(b); };
  Result m = Best(minimal, more), o = Best(ours, more);
  std::printf("\nTLS 1.3 full handshakes, leaf + intermediate sent, root trusted, best of 3 runs of %.0f s\n", window);
  std::printf("  minimal client, chain and name verified %5.0f /s\n", PerSecond(m));
  std::printf("  SslClient, chain and name checked    %8.0f /s   ratio %.2fx\n", PerSecond(o),
              PerSecond(o) / PerSecond(m));
  double cm = LeastCpuPer(minimal, false), co = LeastCpuPer(ours, false);
  std::printf("  client thread CPU per handshake: minimal verifying %.0f us, checked %.0f us (%.2fx)\n", cm * 1e6,
              co * 1e6, cm / co);
}

}  // namespace
