// Receive throughput over loopback: the connection's data path (read
// notification, receive routine, line buffer, tunnel, OnDataReceived) next to
// a plain blocking recv loop, both fed by the same sender thread, in one run.
//
//   raw:  1 GiB (CRV_BENCH_BYTES to change) delivered as it arrives, versus
//         recv() into a 64 KiB buffer. Prints both throughputs and the ratio,
//         with MaxLineLength 65536 and with the default 2048 (pieces of at
//         most 2 KiB handed up, from reads of up to 64 KiB).
//   line: the same volume as 100-byte CR LF lines; prints lines per second,
//         the ratio to raw mode, and the allocations made on the receiving
//         thread while receiving (counted by a replaced operator new) per line.
//
// Each measurement runs three times, interleaved; the best run counts. Next to
// the wall-clock throughput the receiving thread's own CPU time is shown per
// GiB: on a machine shared with other work it is the steadier comparison.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_client.h"

#include "support/loopback.h"
#include "support/thread_cpu.h"

namespace {

thread_local long t_allocations = 0;

}  // namespace

void* operator new(size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  ++t_allocations;
  return std::malloc(size != 0 ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kLineLength = 100;  // including CR LF

// CPU seconds (user + system) the calling thread has used.
using crv::bench::ThreadCpuSeconds;

// Accepts one client and sends `total` bytes of `pattern` (repeated), then closes.
class Sender {
 public:
  Sender(const std::string& pattern, size_t total) {
    listener_ = crv::bench::ListenOnLoopback(1, port_);
    if (listener_ < 0) {
      std::perror("listen");
      std::exit(1);
    }
    thread_ = std::thread([this, &pattern, total] {
      int fd = accept(listener_, nullptr, nullptr);
      size_t left = total;
      while (left > 0) {
        size_t n = std::min(left, pattern.size());
        ssize_t w = send(fd, pattern.data(), n, MSG_NOSIGNAL);
        if (w <= 0) break;
        left -= static_cast<size_t>(w);
      }
      close(fd);
    });
  }
  ~Sender() {
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The plain reference: blocking recv into 64 KiB until the end of the stream.
size_t PlainReceive(int port) {
  int fd = crv::bench::ConnectToLoopback(port);
  if (fd < 0) {
    std::perror("connect");
    std::exit(1);
  }
  static char buffer[65536];
  size_t total = 0;
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}

// The connection under test: counts what OnDataReceived is given.
class CountingClient : public crv::net::TcpClient {
 public:
  size_t bytes = 0;
  size_t pieces = 0;
  bool connectedOk = false;
  bool closed = false;
  long allocationsAtConnect = 0;

 protected:
  void OnConnectComplete(crv::Rc code) override {
    connectedOk = code == 0;
    if (code != 0) closed = true;
    allocationsAtConnect = t_allocations;
  }
  void OnRemoteClosed(crv::Rc) override { closed = true; }
  void OnDataReceived(char*, size_t count, bool) override {
    bytes += count;
    ++pieces;
  }
  void OnSocketError(crv::Rc code, std::string_view text) override {
    std::fprintf(stderr, "socket error %d %.*s\n", code, static_cast<int>(text.size()), text.data());
  }
  void OnWritable() override {}
  void OnConnectionStatus(std::string_view, crv::Rc) override {}
};

struct Result {
  double seconds = 0;
  double cpuSeconds = 0;
  size_t bytes = 0;
  size_t pieces = 0;
  long allocations = 0;
};

Result OurReceive(int port, bool lines, int maxLineLength) {
  CountingClient client;
  client.SetMaxLineLength(maxLineLength);
  if (lines) client.SetEOL("\r\n");
  client.SetRemoteHost("127.0.0.1");
  client.SetRemotePort(port);
  auto start = Clock::now();
  double cpuStart = ThreadCpuSeconds();
  if (client.StartConnect(true) != 0) {
    std::fprintf(stderr, "connect failed\n");
    std::exit(1);
  }
  while (!client.closed) client.WaitStep(client.selectWaitMillis());
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpuSeconds = ThreadCpuSeconds() - cpuStart;
  r.bytes = client.bytes;
  r.pieces = client.pieces;
  r.allocations = t_allocations - client.allocationsAtConnect;
  return r;
}

Result PlainRun(const std::string& pattern, size_t total) {
  Sender sender(pattern, total);
  auto start = Clock::now();
  double cpuStart = ThreadCpuSeconds();
  Result r;
  r.bytes = PlainReceive(sender.port());
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpuSeconds = ThreadCpuSeconds() - cpuStart;
  return r;
}

Result OurRun(const std::string& pattern, size_t total, bool lines, int maxLineLength = 65536) {
  Sender sender(pattern, total);
  return OurReceive(sender.port(), lines, maxLineLength);
}

double MiBps(const Result& r) { return static_cast<double>(r.bytes) / r.seconds / (1024.0 * 1024.0); }
// The receiving thread's least CPU seconds per GiB over the runs.
double LeastCpu(const std::vector<Result>& runs) {
  double best = runs.front().cpuSeconds / static_cast<double>(runs.front().bytes);
  for (const Result& r : runs) best = std::min(best, r.cpuSeconds / static_cast<double>(r.bytes));
  return best * (1u << 30);
}

Result Best(const std::vector<Result>& runs) {
  return *std::min_element(runs.begin(), runs.end(),
                           [](const Result& a, const Result& b) { return a.seconds < b.seconds; });
}

}  // namespace

int main() {
  size_t total = size_t{1} << 30;
  if (const char* env = std::getenv("CRV_BENCH_BYTES")) total = std::strtoull(env, nullptr, 10);
  total -= total % kLineLength;

  std::string raw(1 << 20, '\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 7);
  std::string lined;
  while (lined.size() + kLineLength <= (1u << 20)) {
    std::string line(kLineLength - 2, static_cast<char>('a' + lined.size() / kLineLength % 26));
    lined += line + "\r\n";
  }

  std::vector<Result> plain, ours, oursSmall, ourLines;
  for (int round = 0; round < 3; ++round) {
    plain.push_back(PlainRun(raw, total));
    ours.push_back(OurRun(raw, total, false));
    oursSmall.push_back(OurRun(raw, total, false, 2048));
    ourLines.push_back(OurRun(lined, total, true));
  }
  Result p = Best(plain), o = Best(ours), o2 = Best(oursSmall), l = Best(ourLines);
  size_t lines = total / kLineLength;
  // Lines arrive without their CR LF.
  l.bytes += 2 * l.pieces;
  for (const Result* r : {&p, &o, &o2, &l}) {
    if (r->bytes != total) {
      std::fprintf(stderr, "short transfer (%s): %zu of %zu bytes\n",
                   r == &p ? "plain" : r == &o ? "raw" : r == &o2 ? "raw 2048" : "lines", r->bytes, total);
      return 1;
    }
  }
  if (l.pieces != lines) {
    std::fprintf(stderr, "line count %zu, expected %zu\n", l.pieces, lines);
    return 1;
  }
  std::printf("receive over loopback, %zu MiB per run, best of 3\n", total >> 20);
  std::printf("  plain recv loop (64 KiB buffer)   %9.1f MiB/s\n", MiBps(p));
  std::printf("  connection, raw mode             %9.1f MiB/s   ratio to plain %.2fx  (%zu deliveries)\n", MiBps(o),
              MiBps(o) / MiBps(p), o.pieces);
  std::printf("  raw, MaxLineLength 2048           %9.1f MiB/s   ratio to plain %.2fx  (%zu deliveries)\n", MiBps(o2),
              MiBps(o2) / MiBps(p), o2.pieces);
  std::printf("  connection, CR LF lines of 100 B %9.1f MiB/s   ratio to raw mode %.2fx\n", MiBps(l),
              MiBps(l) / MiBps(o));
  std::printf("  lines per second                 %9.0f\n", static_cast<double>(lines) / l.seconds);
  double cpuPlain = LeastCpu(plain), cpuRaw = LeastCpu(ours), cpuRawSmall = LeastCpu(oursSmall),
         cpuLines = LeastCpu(ourLines);
  std::printf("receiving thread's CPU per GiB (least of 3): plain %.3f s, raw %.3f s, raw 2048 %.3f s, lines %.3f s\n",
              cpuPlain, cpuRaw, cpuRawSmall, cpuLines);
  std::printf("  throughput per CPU second, raw mode to plain: %.2fx; raw 2048 to plain: %.2fx; lines to raw: %.2fx\n",
              cpuPlain / cpuRaw, cpuPlain / cpuRawSmall, cpuRaw / cpuLines);
  std::printf("  allocations while receiving: raw %ld, lines %ld for %zu lines = %.6f per line\n", o.allocations,
              l.allocations, lines, static_cast<double>(l.allocations) / static_cast<double>(lines));
  return 0;
}
