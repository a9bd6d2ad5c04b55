// Throughput of 16 KiB records through two of our contexts in memory
// (encrypt in place, decrypt in place) against the same traffic through two
// plain OpenSSL connections on memory BIOs (SSL_write, copy the bytes across,
// SSL_read), for TLS 1.2 and 1.3 with the same suite on both sides.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tls/tls_context.h"
#include "raw_peer.h"
#include "test_pki.h"

namespace {

using namespace crv::platform::tls;
using crv::test::RawPeer;
using crv::test::TestPki;

// Plaintext bytes encrypted and decrypted per iteration; 16384 is the largest plaintext a TLS
// record may carry.
constexpr std::size_t kRecord = 16384;

// Any version other than 13 (12 included) selects the TLS 1.2 bit.
std::uint32_t Mask(int version) { return version == 13 ? kProtocolTls13 : kProtocolTls12; }

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Throws on anything but kSecOk; the failure detail is dropped.
std::shared_ptr<Credentials> Acquire(const CredentialOptions& options) {
  std::shared_ptr<Credentials> creds;
  std::string detail;
  Check(AcquireCredentials(options, creds, detail) == kSecOk, "credentials");
  return creds;
}

// Our client and server, handshake done, tickets consumed.
struct OurPair {
  std::unique_ptr<Context> client, server;
  std::string cipher;

  // Runs the whole handshake in memory: the client's hello starts it, then each round hands one
  // side's output to the other, for at most 10 rounds.
  explicit OurPair(int version) {
    const TestPki& pki = TestPki::Get();
    CredentialOptions c;
    c.enabledProtocols = Mask(version);
    CredentialOptions s;
    s.use = CredentialUse::kInbound;
    s.certificate = pki.server.certDer;
    s.privateKey = pki.server.keyDer;
    client = NewContext(Acquire(c), "localhost");
    server = NewContext(Acquire(s), "");
    std::string toServer, toClient;
    std::size_t extra = 0;
    Check(client->Handshake("", toServer, extra) == kSecContinueNeeded, "hello");
    bool clientDone = false, serverDone = false;
    // The loop ends only once both sides are done and nothing is left for the client, so
    // post-handshake messages such as tickets are consumed here rather than inside the timed loop.
    for (int round = 0; round < 10 && !(clientDone && serverDone && toClient.empty()); ++round) {
      std::string out;
      if (!toServer.empty() && !serverDone) {
        serverDone = server->Handshake(toServer, out, extra) == kSecOk;
        // `extra` is the count of unconsumed trailing bytes, so only the used prefix goes: for 300
        // queued bytes with extra 20, the first 280 are erased.
        toServer.erase(0, toServer.size() - extra);
        toClient += out;
      }
      out.clear();
      if (!toClient.empty()) {
        if (!clientDone) {
          clientDone = client->Handshake(toClient, out, extra) == kSecOk;
          toClient.erase(0, toClient.size() - extra);
        } else {
          DecryptResult result;
          Check(!IsFailure(client->Decrypt(toClient, result, out)), "ticket");
          toClient.erase(0, toClient.size() - result.extra);
        }
        toServer += out;
      }
    }
    Check(clientDone && serverDone, "handshake");
    ConnectionInfo info;
    client->Info(info);
    cipher = info.protocolName + " " + info.cipherName;
  }
};

// Two plain OpenSSL connections on memory BIOs.
struct RawPair {
  RawPeer client{nullptr};
  RawPeer server{&TestPki::Get().server};
  std::string cipher;

  explicit RawPair(int version) {
    const int v = version == 13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    // Pinning both bounds on the client is what forces the chosen version.
    SSL_CTX_set_min_proto_version(client.ctx(), v);
    SSL_CTX_set_max_proto_version(client.ctx(), v);
    for (int round = 0; round < 10; ++round) {
      client.Handshake();
      server.Feed(client.Take());
      server.Handshake();
      client.Feed(server.Take());
      if (SSL_is_init_finished(client.ssl()) && SSL_is_init_finished(server.ssl())) break;
    }
    // The last round fed the server's flight to the client without processing it; this step does
    // that.
    client.Handshake();
    Check(SSL_is_init_finished(client.ssl()) && SSL_is_init_finished(server.ssl()), "raw handshake");
    char probe;
    // No application data is pending, so this read only processes the queued post-handshake
    // messages.
    SSL_read(client.ssl(), &probe, 1);  // takes the tickets
    cipher = std::string(SSL_get_version(client.ssl())) + " " + SSL_get_cipher_name(client.ssl());
  }
};

void Ours(benchmark::State& state) {
  OurPair pair(static_cast<int>(state.range(0)));
  StreamSizes sizes;
  Check(pair.client->Sizes(sizes) == kSecOk, "sizes");
  // Sized for the largest record the context produces, because the record is encrypted in place in
  // this buffer and decrypted from it.
  std::vector<char> record(sizes.header + sizes.maximumMessage + sizes.trailer, 'p');
  std::string unused;
  for (auto _ : state) {
    std::size_t length = 0;
    // Encrypts the first kRecord bytes of `record` in place; `length` is the size of the finished
    // record, header and trailer included.
    if (pair.client->EncryptInPlace(record, kRecord, length) != kSecOk) state.SkipWithError("encrypt");
    DecryptResult result;
    if (pair.server->Decrypt(std::span<char>(record.data(), length), result, unused) != kSecOk ||
        result.plaintext.size() != kRecord)
      state.SkipWithError("decrypt");
    // The next round encrypts whatever lies behind the header: the cost does
    // not depend on the bytes.
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
  state.SetLabel(pair.cipher);
}

void OpenSslMemoryBio(benchmark::State& state) {
  RawPair pair(static_cast<int>(state.range(0)));
  // `wire` allows 512 bytes beyond the plaintext for one record's header and tag, so one BIO_read
  // takes the whole record.
  std::vector<char> plain(kRecord, 'p'), wire(kRecord + 512), back(kRecord);
  BIO* out = SSL_get_wbio(pair.client.ssl());
  BIO* in = SSL_get_rbio(pair.server.ssl());
  for (auto _ : state) {
    if (SSL_write(pair.client.ssl(), plain.data(), kRecord) != static_cast<int>(kRecord)) state.SkipWithError("write");
    const int n = BIO_read(out, wire.data(), static_cast<int>(wire.size()));
    BIO_write(in, wire.data(), n);
    if (SSL_read(pair.server.ssl(), back.data(), kRecord) != static_cast<int>(kRecord)) state.SkipWithError("read");
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
  state.SetLabel(pair.cipher);
}

// The argument becomes state.range(0), the TLS minor version; MinTime adds the "/min_time:1.000"
// suffix that main looks up.
BENCHMARK(Ours)->Arg(12)->Arg(13)->MinTime(1.0);
BENCHMARK(OpenSslMemoryBio)->Arg(12)->Arg(13)->MinTime(1.0);

// Records each benchmark's bytes_per_second counter under its full name, then prints the usual
// console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> bytesPerSecond;  // by full name
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Only plain iteration runs are kept, not aggregate rows such as mean or median.
      if (r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) bytesPerSecond[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n16 KiB records, encrypt + decrypt (higher is better for us):\n");
  for (const char* version : {"12", "13"}) {
    const auto ours = reporter.bytesPerSecond.find(std::string("Ours/") + version + "/min_time:1.000");
    const auto theirs = reporter.bytesPerSecond.find(std::string("OpenSslMemoryBio/") + version + "/min_time:1.000");
    // A pair is skipped when a filter left out either benchmark.
    if (ours == reporter.bytesPerSecond.end() || theirs == reporter.bytesPerSecond.end()) continue;
    // version[1] is the minor digit, '2' or '3'. A ratio above 1 means ours moved more bytes per
    // second.
    std::printf("TLS 1.%c: ours %.0f MiB/s, OpenSSL memory BIOs %.0f MiB/s, ratio %.2f\n", version[1],
                ours->second / 1048576.0, theirs->second / 1048576.0, ours->second / theirs->second);
  }
  benchmark::Shutdown();
  return 0;
}
