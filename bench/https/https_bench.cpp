// Download throughput and kept-alive request rate of the HTTPS component,
// next to curl's against the same nginx, file and box. Each figure is the
// median of several runs after one warm-up; the ratios are what to compare
// (the machine is shared, so absolute numbers move).
//
//   https_bench [--big-mib N] [--requests N] [--runs N]
// HTTPS_BENCH_CONFIG="Name=value" applies one setting to the downloading
// object (e.g. MaxLineLength=65536, the size of the blocks read).
#include <corvanessl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nginx_peer.h"
#include "support/peer_process.h"
#include "support/ssl/tls_peers.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string Shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  return out;
}

// One object per measurement; the body is counted, not kept.
struct Client {
  Client() { obj = HTTPS_Create(nullptr, nullptr, nullptr); }
  ~Client() { HTTPS_Destroy(obj); }
  int Get(const std::string& url) {
    void* params[2] = {const_cast<char*>(url.c_str()), nullptr};
    int lengths[2] = {0, 0};
    return HTTPS_Do(obj, HTTPS_METHOD_GET, 1, params, lengths);
  }
  void Config(const std::string& request) {
    void* params[2] = {const_cast<char*>(request.c_str()), nullptr};
    int lengths[2] = {0, 0};
    HTTPS_Do(obj, HTTPS_METHOD_CONFIG, 1, params, lengths);
  }
  void* obj;
};

// MB/s (10^6 bytes) of one download to a file.
double OurDownload(const std::string& url, const std::string& target, double bytes) {
  Client c;
  HTTPS_Set(c.obj, HTTPS_PROP_LOCALFILE, 0, target.c_str(), 0);
  if (const char* extra = std::getenv("HTTPS_BENCH_CONFIG")) c.Config(extra);
  auto start = Clock::now();
  if (c.Get(url) != 0) {
    std::fprintf(stderr, "GET %s failed: %s\n", url.c_str(), HTTPS_GetLastError(c.obj));
    std::exit(1);
  }
  return bytes / Seconds(Clock::now() - start) / 1e6;
}

double CurlDownload(const std::string& url, const std::string& ca) {
  std::string out = Shell("curl -s -o /dev/null --cacert " + ca + " -w '%{speed_download}' '" + url + "'");
  return std::atof(out.c_str()) / 1e6;
}

// Requests per second on one kept-alive connection.
double OurRate(const std::string& url, int requests) {
  Client c;
  c.Config("KeepAlive=true");
  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    if (c.Get(url) != 0) {
      std::fprintf(stderr, "GET %s failed: %s\n", url.c_str(), HTTPS_GetLastError(c.obj));
      std::exit(1);
    }
  }
  return requests / Seconds(Clock::now() - start);
}

double CurlRate(const std::string& url, int requests, const std::string& ca, const crv::test::TempDir& dir) {
  std::string config;
  for (int i = 0; i < requests; ++i) config += "url = \"" + url + "\"\noutput = \"/dev/null\"\n";
  std::string file = dir.Write("curl.cfg", config);
  auto start = Clock::now();
  std::string out = Shell("curl -s --cacert " + ca + " -K " + file + " -w '%{num_connects}\\n'");
  double elapsed = Seconds(Clock::now() - start);
  return requests / elapsed;
}

void Row(const char* what, const std::vector<double>& ours, const std::vector<double>& curl, const char* unit) {
  double o = Median(ours);
  double c = Median(curl);
  std::printf("%-40s ours %10.1f  curl %10.1f %-6s ours/curl %.2f\n", what, o, c, unit, c > 0 ? o / c : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  int bigMib = 64;
  int requests = 2000;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--big-mib") == 0) bigMib = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
  }
  std::string nginx = crv::test::FindProgram("nginx");
  if (nginx.empty() || crv::test::FindProgram("curl").empty()) {
    std::fprintf(stderr, "https_bench: nginx and curl are needed\n");
    return 1;
  }
  std::string error;
  const crv::test::SslTestPki* pki = crv::test::SslTestPki::Get(error);
  if (pki == nullptr) {
    std::fprintf(stderr, "https_bench: %s\n", error.c_str());
    return 1;
  }
  crv::test::NginxPeer peer;
  if (!peer.Start(nginx, pki->Path("server.pem"), pki->Path("server.key"))) {
    std::fprintf(stderr, "https_bench: %s\n", peer.failure().c_str());
    return 1;
  }
  const std::string ca = pki->Path("ca.pem");
  std::string big(static_cast<size_t>(bigMib) << 20, '\0');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  peer.WriteDoc("big.bin", big);
  peer.WriteDoc("1k.bin", std::string(1024, 'k'));
  crv::test::TempDir out;
  const std::string target = out.File("big.bin");

  std::printf("https_bench: %d MiB download, %d kept-alive requests of 1 KiB, median of %d runs\n", bigMib, requests,
              runs);
  for (bool tls : {false, true}) {
    const std::string url = tls ? peer.HttpsUrl("/big.bin") : peer.HttpUrl("/big.bin");
    OurDownload(url, target, static_cast<double>(big.size()));
    CurlDownload(url, ca);
    std::vector<double> ours, curl;
    for (int r = 0; r < runs; ++r) {
      ours.push_back(OurDownload(url, target, static_cast<double>(big.size())));
      curl.push_back(CurlDownload(url, ca));
    }
    Row(tls ? "https GET to a file, MB/s" : "http GET to a file, MB/s", ours, curl, "MB/s");
  }
  for (bool tls : {false, true}) {
    const std::string url = tls ? peer.HttpsUrl("/1k.bin") : peer.HttpUrl("/1k.bin");
    std::vector<double> ours, curl;
    for (int r = 0; r < runs; ++r) {
      ours.push_back(OurRate(url, requests));
      curl.push_back(CurlRate(url, requests, ca, out));
    }
    Row(tls ? "https 1 KiB GETs on one connection" : "http 1 KiB GETs on one connection", ours, curl, "req/s");
  }
  return 0;
}
