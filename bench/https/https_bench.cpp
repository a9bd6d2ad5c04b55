// Download throughput, gzip decoding and kept-alive request rate of the HTTPS
// component, next to curl's against the same nginx, files and box. Each
// figure is the median of several runs after one warm-up of each side; the
// ratios are what to compare (the machine is shared, so absolute numbers
// move).
//
//   https_bench [--big-mib N] [--gzip-mib N] [--requests N] [--runs N]
//               [--only TEXT] [--ours-only]
// --only runs the rows whose name contains TEXT; --ours-only skips curl (for
// profiling the component alone). HTTPS_BENCH_CONFIG="Name=value" applies one
// setting to every object (e.g. MaxLineLength=65536, the size of the blocks read).
//
// Rows:
//   to a file       LocalFile set; curl -o FILE. Before every download of a row
//                   the file is removed and the disk synced, outside the timing.
//   discarding      no LocalFile, the host's Transfer handler drops the bytes
//                   (the component keeps its capped TransferredData); curl -o /dev/null
//   gzip            AllowHTTPCompression on, a compressible text served
//                   precompressed (gzip_static, Content-Length) and compressed
//                   on the fly (chunked), decoded into a file; curl --compressed -o FILE.
//                   MB/s counts decoded bytes.
//   1 KiB GETs      one kept-alive connection; one curl process with a -K list
#include <corvanessl.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nginx_peer.h"
#include "support/measure.h"
#include "support/peer_process.h"
#include "support/ssl/tls_peers.h"

namespace {

using crv::bench::Median;
using crv::bench::Shell;
using crv::bench::FileSize;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds (user + system) used so far by this process or by its waited-for children.
double CpuSeconds(int who) {
  rusage u {};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// One run: the throughput and the CPU seconds of the client per GiB of body.
struct Figure {
  double rate = 0;
  double cpuPerGib = 0;
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "https_bench: %s\n", why.c_str());
  std::exit(1);
}

// A host that looks at every Transfer event's bytes and drops them.
struct Client {
  Client() {
    obj = HTTPS_Create(&Client::OnEvent, this, nullptr);
    if (const char* extra = std::getenv("HTTPS_BENCH_CONFIG")) Config(extra);
  }
  ~Client() { HTTPS_Destroy(obj); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  static int OnEvent(void* self, int id, int, void** params, int* lengths) {
    auto* c = static_cast<Client*>(self);
    if (id == HTTPS_EVENT_TRANSFER && reinterpret_cast<std::intptr_t>(params[0]) == 1) {
      c->received += static_cast<std::uint64_t>(lengths[3]);
    }
    return 0;
  }
  void Get(const std::string& url) {
    void* params[2] = {const_cast<char*>(url.c_str()), nullptr};
    int lengths[2] = {0, 0};
    received = 0;
    if (HTTPS_Do(obj, HTTPS_METHOD_GET, 1, params, lengths) != 0) {
      Die("GET " + url + " failed: " + HTTPS_GetLastError(obj));
    }
  }
  void Config(const std::string& request) {
    void* params[2] = {const_cast<char*>(request.c_str()), nullptr};
    int lengths[2] = {0, 0};
    HTTPS_Do(obj, HTTPS_METHOD_CONFIG, 1, params, lengths);
  }
  void* obj;
  std::uint64_t received = 0;  // decoded body bytes the Transfer events carried
};

struct Download {
  std::string url;
  std::string target;      // "" = discard
  bool compressed = false;
  std::int64_t decodedSize = 0;
};

// MB/s (10^6 decoded bytes per second) of one download by the component.
Figure OurDownload(const Download& d) {
  Client c;
  if (!d.target.empty()) HTTPS_Set(c.obj, HTTPS_PROP_LOCALFILE, 0, d.target.c_str(), 0);
  if (d.compressed) HTTPS_Set(c.obj, HTTPS_PROP_ALLOWHTTPCOMPRESSION, 0, reinterpret_cast<void*>(1), 0);
  const double cpu = CpuSeconds(RUSAGE_SELF);
  auto start = Clock::now();
  c.Get(d.url);
  const double elapsed = Seconds(Clock::now() - start);
  const double used = CpuSeconds(RUSAGE_SELF) - cpu;
  if (c.received != static_cast<std::uint64_t>(d.decodedSize)) {
    Die("GET " + d.url + ": Transfer events carried " + std::to_string(c.received) + " bytes, expected " +
        std::to_string(d.decodedSize));
  }
  if (!d.target.empty() && FileSize(d.target) != d.decodedSize) Die("GET " + d.url + ": wrong file size");
  return {static_cast<double>(d.decodedSize) / elapsed / 1e6, used * (1 << 30) / static_cast<double>(d.decodedSize)};
}

// The same download by curl, timed by curl itself (connection included).
Figure CurlDownload(const Download& d, const std::string& ca) {
  const std::string out = d.target.empty() ? "/dev/null" : d.target;
  const double cpu = CpuSeconds(RUSAGE_CHILDREN);
  std::string reply = Shell("curl -s " + std::string(d.compressed ? "--compressed " : "") + "-o " + out +
                            " --cacert " + ca + " -w '%{http_code} %{time_total}' '" + d.url + "'");
  int code = 0;
  double seconds = 0;
  if (std::sscanf(reply.c_str(), "%d %lf", &code, &seconds) != 2 || code != 200 || seconds <= 0) {
    Die("curl " + d.url + " answered: " + reply);
  }
  if (!d.target.empty() && FileSize(d.target) != d.decodedSize) Die("curl " + d.url + ": wrong file size");
  const double used = CpuSeconds(RUSAGE_CHILDREN) - cpu;
  return {static_cast<double>(d.decodedSize) / seconds / 1e6, used * (1 << 30) / static_cast<double>(d.decodedSize)};
}

// Requests per second on one kept-alive connection.
double OurRate(const std::string& url, int requests) {
  Client c;
  c.Config("KeepAlive=true");
  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) c.Get(url);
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

struct Options {
  int bigMib = 1024;
  int gzipMib = 256;
  int requests = 2000;
  int runs = 3;
  std::string only;
  bool oursOnly = false;
  bool Selected(const std::string& row) const { return only.empty() || row.find(only) != std::string::npos; }
};

void Row(const std::string& what, const std::vector<double>& ours, const std::vector<double>& curl, const char* unit) {
  double o = Median(ours);
  double c = Median(curl);
  if (curl.empty()) {
    std::printf("%-46s ours %9.1f %-6s (curl not run)\n", what.c_str(), o, unit);
  } else {
    std::printf("%-46s ours %9.1f  curl %9.1f %-6s ours/curl %.2f\n", what.c_str(), o, c, unit, c > 0 ? o / c : 0.0);
  }
  std::fflush(stdout);
}

// A download row: throughput (higher is better) and client CPU seconds per GiB (lower is better).
void Row(const std::string& what, const std::vector<Figure>& ours, const std::vector<Figure>& curl) {
  std::vector<double> rate[2], cpu[2];
  for (int side = 0; side < 2; ++side) {
    for (const Figure& f : side == 0 ? ours : curl) {
      rate[side].push_back(f.rate);
      cpu[side].push_back(f.cpuPerGib);
    }
  }
  Row(what, rate[0], rate[1], "MB/s");
  Row("  client CPU s per GiB", cpu[0], cpu[1], "s/GiB");
}

// Every download to a file starts alike: no old file to truncate and no dirty
// pages of the run before being written back while it runs.
void CleanSlate(const Download& d) {
  if (d.target.empty()) return;
  std::remove(d.target.c_str());
  ::sync();
}

// Runs one download row: a warm-up of each side, then `runs` alternating pairs.
void DownloadRow(const std::string& name, const Download& d, const Options& opt, const std::string& ca,
                 const std::function<void()>& prepare) {
  if (!opt.Selected(name)) return;
  prepare();
  auto ourRun = [&] {
    CleanSlate(d);
    return OurDownload(d);
  };
  auto curlRun = [&] {
    CleanSlate(d);
    return CurlDownload(d, ca);
  };
  ourRun();
  if (!opt.oursOnly) curlRun();
  std::vector<Figure> ours, curl;
  for (int r = 0; r < opt.runs; ++r) {
    // Alternate who goes first, so neither side is always the one on a warmer cache.
    if (r % 2 == 1 && !opt.oursOnly) curl.push_back(curlRun());
    ours.push_back(ourRun());
    if (r % 2 == 0 && !opt.oursOnly) curl.push_back(curlRun());
  }
  if (!d.target.empty()) std::remove(d.target.c_str());
  Row(name, ours, curl);
}

// A file of `mib` MiB written in pieces (not sparse: every page holds data).
void WriteBinary(const std::string& path, int mib) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) Die("cannot write " + path);
  std::string piece(1 << 20, '\0');
  for (int m = 0; m < mib; ++m) {
    for (std::size_t i = 0; i < piece.size(); i += 64) piece[i] = static_cast<char>(m * 31 + i / 64);
    if (std::fwrite(piece.data(), 1, piece.size(), f.get()) != piece.size()) Die("cannot write " + path);
  }
}

// A log-like text that compresses about as well as real text (4-6x).
void WriteText(const std::string& path, int mib) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) Die("cannot write " + path);
  static const char* const kWords[] = {"GET", "POST", "/index.html", "/api/v1/items", "200", "404", "Mozilla/5.0",
                                       "curl/7.88", "keep-alive", "gzip", "text/html", "application/json"};
  std::uint64_t x = 88172645463325252ull;
  std::int64_t written = 0;
  const std::int64_t total = static_cast<std::int64_t>(mib) << 20;
  char line[256];
  while (written < total) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    int n = std::snprintf(line, sizeof line, "10.%u.%u.%u - - [12/Dec/2026:%02u:%02u:%02u] \"%s %s\" %s %u \"%s\"\n",
                          static_cast<unsigned>(x & 255), static_cast<unsigned>((x >> 8) & 255),
                          static_cast<unsigned>((x >> 16) & 255), static_cast<unsigned>((x >> 24) % 24),
                          static_cast<unsigned>((x >> 29) % 60), static_cast<unsigned>((x >> 35) % 60),
                          kWords[(x >> 41) % 2], kWords[2 + (x >> 43) % 2], kWords[4 + (x >> 45) % 2],
                          static_cast<unsigned>((x >> 47) % 100000), kWords[6 + (x >> 57) % 6]);
    n = static_cast<int>(std::min<std::int64_t>(n, total - written));
    std::fwrite(line, 1, static_cast<std::size_t>(n), f.get());
    written += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--big-mib") == 0 && hasValue) opt.bigMib = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--gzip-mib") == 0 && hasValue) opt.gzipMib = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--requests") == 0 && hasValue) opt.requests = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--runs") == 0 && hasValue) opt.runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--only") == 0 && hasValue) opt.only = argv[++i];
    else if (std::strcmp(argv[i], "--ours-only") == 0) opt.oursOnly = true;
    else Die(std::string("unknown argument ") + argv[i]);
  }
  std::string nginx = crv::test::FindProgram("nginx");
  if (nginx.empty() || crv::test::FindProgram("curl").empty() || crv::test::FindProgram("gzip").empty()) {
    Die("nginx, curl and gzip are needed");
  }
  std::string error;
  const crv::test::SslTestPki* pki = crv::test::SslTestPki::Get(error);
  if (pki == nullptr) Die(error);
  crv::test::NginxPeer peer;
  if (!peer.Start(nginx, pki->Path("server.pem"), pki->Path("server.key"))) Die(peer.failure());
  const std::string ca = pki->Path("ca.pem");

  // The documents are made once, when a row that needs them is selected.
  bool haveBig = false;
  bool haveText = false;
  auto needBig = [&] {
    if (!std::exchange(haveBig, true)) WriteBinary(peer.DocPath("big.bin"), opt.bigMib);
  };
  auto needText = [&] {
    if (std::exchange(haveText, true)) return;
    WriteText(peer.DocPath("gz/text.log"), opt.gzipMib);
    WriteText(peer.DocPath("gzs/text.log"), opt.gzipMib);
    if (std::system(("gzip -6 -k -n -f '" + peer.DocPath("gzs/text.log") + "'").c_str()) != 0) Die("gzip failed");
    std::printf("gzip text: %d MiB, %.1f MiB compressed\n", opt.gzipMib,
                static_cast<double>(FileSize(peer.DocPath("gzs/text.log.gz"))) / (1 << 20));
  };
  peer.WriteDoc("1k.bin", std::string(1024, 'k'));
  crv::test::TempDir out;
  const std::string target = out.File("download.bin");
  const std::int64_t bigSize = static_cast<std::int64_t>(opt.bigMib) << 20;
  const std::int64_t textSize = static_cast<std::int64_t>(opt.gzipMib) << 20;

  std::printf("https_bench: %d MiB download, %d MiB gzip text, %d kept-alive requests of 1 KiB, median of %d runs\n",
              opt.bigMib, opt.gzipMib, opt.requests, opt.runs);
  for (bool tls : {false, true}) {
    const std::string scheme = tls ? "https" : "http";
    auto url = [&](const std::string& path) { return tls ? peer.HttpsUrl(path) : peer.HttpUrl(path); };
    DownloadRow(scheme + " GET to a file, MB/s", {url("/big.bin"), target, false, bigSize}, opt, ca, needBig);
    DownloadRow(scheme + " GET discarding, MB/s", {url("/big.bin"), "", false, bigSize}, opt, ca, needBig);
    DownloadRow(scheme + " gzip static to a file, decoded MB/s", {url("/gzs/text.log"), target, true, textSize}, opt,
                ca, needText);
    DownloadRow(scheme + " gzip on the fly to a file, decoded MB/s", {url("/gz/text.log"), target, true, textSize},
                opt, ca, needText);
  }
  for (bool tls : {false, true}) {
    const std::string name = tls ? "https 1 KiB GETs on one connection" : "http 1 KiB GETs on one connection";
    if (!opt.Selected(name)) continue;
    const std::string url = tls ? peer.HttpsUrl("/1k.bin") : peer.HttpUrl("/1k.bin");
    std::vector<double> ours, curl;
    for (int r = 0; r < opt.runs; ++r) {
      ours.push_back(OurRate(url, opt.requests));
      if (!opt.oursOnly) curl.push_back(CurlRate(url, opt.requests, ca, out));
    }
    Row(name, ours, curl, "req/s");
  }
  return 0;
}
