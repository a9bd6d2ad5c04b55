// One request/response round trip over loopback: SendLine + GetLine of the
// TCP client component (blocking, Timeout > 0) against a plain blocking C
// socket writing a line and reading the echoed line, both against the same
// in-process echo server. Prints the medians and their ratio; the aim is a
// component round trip within 2x of the bare socket's.
#include <arpa/inet.h>
#include <corvanessl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/measure.h"

namespace {

using crv::bench::Median;

using Clock = std::chrono::steady_clock;
// Measures loopback request/reply latency for two clients against one echo server. EchoServer
// accepts on a loopback port and gives each connection its own thread that writes back whatever it
// reads. BareSocket and Component each open one connection, time kWarmup + kRounds round trips,
// and keep only the rounds after the warmup, in microseconds. main runs both twice in turn, pools
// the samples and prints medians, 99th percentiles and their ratio. The echo server must outlive
// both clients, since its destructor closes the listener and joins every worker.
constexpr int kRounds = 20000;
constexpr int kWarmup = 500;
// GetLine's reply is compared with this text, so it holds no line ending; the bare socket appends
// CRLF itself, making 23 bytes per round.
const std::string kRequest = "ping 0123456789abcdef";

// Echoes every connection's bytes back, one thread per connection.
class EchoServer {
 public:
  EchoServer() {
    listener_ = crv::bench::ListenOnLoopback(8, port_);
    if (listener_ < 0) {
      std::perror("echo server");
      std::exit(1);
    }
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = accept(listener_, nullptr, nullptr);
        // accept fails once the destructor shuts down and closes the listener, which ends the
        // acceptor thread.
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        workers_.emplace_back([fd] {
          char buffer[4096];
          ssize_t n;
          while ((n = read(fd, buffer, sizeof buffer)) > 0)
            if (write(fd, buffer, static_cast<size_t>(n)) != n) break;
          close(fd);
        });
      }
    });
  }
  ~EchoServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    // The acceptor must be joined before workers_ is walked, because the acceptor thread appends
    // to that vector; each worker ends when its client closes the connection.
    acceptor_.join();
    for (auto& w : workers_) w.join();
  }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

double Percentile99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Picks element size*99/100 of the sorted copy: with 40,000 pooled samples that is index 39,600.
  return v[v.size() * 99 / 100];
}

std::vector<double> BareSocket(int port) {
  int fd = crv::bench::ConnectToLoopback(port, /*noDelay=*/true);
  if (fd < 0) {
    std::perror("connect");
    std::exit(1);
  }
  std::string line = kRequest + "\r\n";
  std::vector<double> micros;
  char buffer[4096];
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    auto start = Clock::now();
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
    size_t got = 0;
    // The echo may arrive split over several reads, so the loop keeps reading until all
    // line.size() bytes are back.
    while (got < line.size()) {
      ssize_t n = read(fd, buffer + got, sizeof buffer - got);
      if (n <= 0) std::exit(1);
      got += static_cast<size_t>(n);
    }
    // The timing spans the write and the complete read; the first kWarmup rounds are discarded.
    if (i >= kWarmup) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  close(fd);
  return micros;
}

int Do(void* obj, int method, void* param0, void* param1 = nullptr) {
  void* params[2] = {param0, param1};
  int lengths[2] = {0, 0};
  return IPPortS_Do(obj, method, 2, params, lengths);
}

std::vector<double> Component(int port) {
  void* obj = IPPortS_Create(nullptr, nullptr, nullptr);
  IPPortS_Set(obj, IPPORTS_PROP_SSLSTARTMODE, 0, reinterpret_cast<void*>(intptr_t{3}), 0);
  IPPortS_Set(obj, IPPORTS_PROP_TIMEOUT, 0, reinterpret_cast<void*>(intptr_t{5}), 0);
  IPPortS_Set(obj, IPPORTS_PROP_SINGLELINEMODE, 0, reinterpret_cast<void*>(intptr_t{1}), 0);
  void* config[2] = {const_cast<char*>("TcpNoDelay=true"), nullptr};
  int lengths[2] = {0, 0};
  IPPortS_Do(obj, IPPORTS_METHOD_CONFIG, 1, config, lengths);
  if (Do(obj, IPPORTS_METHOD_CONNECT, const_cast<char*>("127.0.0.1"), reinterpret_cast<void*>(intptr_t{port})) != 0) {
    std::fprintf(stderr, "connect: %s\n", IPPortS_GetLastError(obj));
    std::exit(1);
  }
  std::vector<double> micros;
  for (int i = 0; i < kWarmup + kRounds; ++i) {
    auto start = Clock::now();
    void* line[2] = {const_cast<char*>(kRequest.c_str()), nullptr};
    int rc = IPPortS_Do(obj, IPPORTS_METHOD_SENDLINE, 1, line, lengths);
    // GetLine stores a pointer to the received line in reply[0], which the check below compares
    // with the request.
    void* reply[1] = {nullptr};
    if (rc == 0) rc = IPPortS_Do(obj, IPPORTS_METHOD_GETLINE, 0, reply, lengths);
    // Any failed call or mismatched reply stops the whole run, so every kept sample is a verified
    // round trip.
    if (rc != 0 || kRequest != static_cast<const char*>(reply[0])) {
      std::fprintf(stderr, "round trip %d: [%d] %s\n", i, rc, IPPortS_GetLastError(obj));
      std::exit(1);
    }
    if (i >= kWarmup) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Do(obj, IPPORTS_METHOD_DISCONNECT, nullptr);
  IPPortS_Destroy(obj);
  return micros;
}

}  // namespace

int main() {
  EchoServer echo;
  // Interleaved halves, so drift on a shared machine touches both sides alike.
  std::vector<double> bare;
  std::vector<double> component;
  // Each half adds kRounds samples per side, giving 2 * kRounds in each pool for the printed
  // figures.
  for (int half = 0; half < 2; ++half) {
    auto b = BareSocket(echo.port());
    auto c = Component(echo.port());
    bare.insert(bare.end(), b.begin(), b.end());
    component.insert(component.end(), c.begin(), c.end());
  }
  double bareMedian = Median(bare);
  double componentMedian = Median(component);
  std::printf("round trip, %d x %zu-byte line over loopback\n", 2 * kRounds, kRequest.size() + 2);
  std::printf("  plain blocking socket   median %8.1f us  p99 %8.1f us\n", bareMedian, Percentile99(bare));
  std::printf("  IPPortS SendLine+GetLine median %8.1f us  p99 %8.1f us\n", componentMedian, Percentile99(component));
  std::printf("  ratio component/socket  %.2fx (aim: within 2x)\n", componentMedian / bareMedian);
  return 0;
}
