// The TCP server component under load, each figure next to a reference
// measured in the same run with the same load generator:
//
//   hold:   10,000 loopback connections (CRV_BENCH_CONNECTIONS to change) held
//           open, one line echoed on each; the server's memory per connection
//           (resident set growth of the process while the server accepts,
//           minus what the client sockets alone cost) next to a minimal
//           single-threaded epoll echo server in C.
//   echo:   100 busy connections, each with one message in flight (1 KiB, then
//           4 KiB), for 3 s: bytes echoed per second, component versus the epoll server,
//           and bytes echoed per CPU second of the server's thread (on a
//           machine shared with other work the steadier comparison).
//           The component runs twice: with the default MaxLineLength (2048),
//           where each 4 KiB message reaches the host as two DataIn pieces and
//           so costs two sends, and with DefaultMaxLineLength 65536, where a
//           message is one piece and one send, as in the reference.
//   tls:    full TLS handshakes per second accepted (one client, no session
//           resumption), component versus openssl s_server with the same
//           certificate.
//
// The servers run on their own thread; the load generator is one epoll loop
// (one blocking OpenSSL client for tls). Figures only: nothing passes or fails.
#include <corvanessl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

int RaiseFileLimit(int wanted) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < static_cast<rlim_t>(wanted)) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, static_cast<rlim_t>(wanted));
    setrlimit(RLIMIT_NOFILE, &r);
    getrlimit(RLIMIT_NOFILE, &r);
  }
  return static_cast<int>(r.rlim_cur);
}

int ConnectTo(int port) { return crv::bench::ConnectToLoopback(port, /*noDelay=*/true); }

// --- servers under test --------------------------------------------------------------

// A server running on its own thread until Stop.
class Server {
 public:
  virtual ~Server() = default;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  int port() const { return port_.load(); }
  // CPU seconds the server's thread has used so far.
  double CpuSeconds() const {
    timespec ts{};
    if (clock_gettime(cpuClock_, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

 protected:
  void NoteThread(std::thread& thread) { pthread_getcpuclockid(thread.native_handle(), &cpuClock_); }

  std::atomic<int> port_{0};
  clockid_t cpuClock_ = CLOCK_THREAD_CPUTIME_ID;
};

// The component: echoes every chunk (or line) back.
class ComponentServer : public Server {
 public:
  // `maxLineLength` 0 keeps the default.
  ComponentServer(int maxConnections, std::string certFile, int maxLineLength = 0)
      : max_(maxConnections), cert_(std::move(certFile)), maxLineLength_(maxLineLength) {}
  ~ComponentServer() override { Stop(); }

  bool Start() override {
    thread_ = std::thread([this] { Run(); });
    NoteThread(thread_);
    while (port_.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port_.load() > 0;
  }
  void Stop() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  static int OnEvent(void* param, int id, int, void** params, int* lengths) {
    auto* self = static_cast<ComponentServer*>(param);
    if (id != IPDAEMONS_EVENT_DATAIN) return 0;
    void* call[2] = {params[0], params[1]};
    int sizes[2] = {0, lengths[1]};
    IPDaemonS_Do(self->obj_, IPDAEMONS_METHOD_SEND, 2, call, sizes);
    return 0;
  }

  void Run() {
    obj_ = IPDaemonS_Create(&OnEvent, this, nullptr);
    auto config = [&](std::string request) {
      void* params[2] = {request.data(), nullptr};
      int lengths[2] = {0, 0};
      IPDaemonS_Do(obj_, IPDAEMONS_METHOD_CONFIG, 1, params, lengths);
    };
    config("MaxConnections=" + std::to_string(max_));
    auto setInt = [&](int prop, intptr_t v) { return IPDaemonS_Set(obj_, prop, 0, reinterpret_cast<void*>(v), 0); };
    auto setText = [&](int prop, const std::string& v) {
      return IPDaemonS_Set(obj_, prop, 0, v.data(), static_cast<int>(v.size()));
    };
    // Sends wait for room, so an echo loses nothing.
    setInt(IPDAEMONS_PROP_DEFAULTTIMEOUT, 30);
    if (maxLineLength_ > 0) setInt(IPDAEMONS_PROP_DEFAULTMAXLINELENGTH, maxLineLength_);
    setText(IPDAEMONS_PROP_LOCALHOST, "127.0.0.1");
    if (cert_.empty()) {
      setInt(IPDAEMONS_PROP_SSLSTARTMODE, 3);
    } else {
      setInt(IPDAEMONS_PROP_SSLCERTSTORETYPE, 6);
      setText(IPDAEMONS_PROP_SSLCERTSTORE, cert_);
      setText(IPDAEMONS_PROP_SSLCERTSUBJECT, "*");
    }
    if (setInt(IPDAEMONS_PROP_LISTENING, 1) != 0) {
      std::fprintf(stderr, "listen failed: %s\n", IPDaemonS_GetLastError(obj_));
      port_ = -1;
      IPDaemonS_Destroy(obj_);
      return;
    }
    port_ = static_cast<int>(reinterpret_cast<intptr_t>(IPDaemonS_Get(obj_, IPDAEMONS_PROP_LOCALPORT, 0, nullptr)));
    while (!stop_) IPDaemonS_Do(obj_, IPDAEMONS_METHOD_DOEVENTS, 0, nullptr, nullptr);
    IPDaemonS_Destroy(obj_);
  }

  int max_;
  std::string cert_;
  int maxLineLength_;
  void* obj_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The reference: a minimal single-threaded epoll echo server in C.
class EpollServer : public Server {
 public:
  ~EpollServer() override { Stop(); }

  bool Start() override {
    int port = 0;
    listener_ = crv::bench::ListenOnLoopback(4096, port, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (listener_ < 0) return false;
    port_ = port;
    thread_ = std::thread([this] { Run(); });
    NoteThread(thread_);
    return true;
  }
  void Stop() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  void Run() {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener_;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &ev);
    std::vector<epoll_event> events(256);
    std::vector<int> open;
    static char buf[65536];
    while (!stop_) {
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
      for (int i = 0; i < n; ++i) {
        int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == listener_) {
          for (;;) {
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event ce{};
            ce.events = EPOLLIN;
            ce.data.fd = c;
            epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
            open.push_back(c);
          }
          continue;
        }
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          open.erase(std::find(open.begin(), open.end(), fd));
          continue;
        }
        // Blocking-style echo: wait for room like the component's timed send.
        ssize_t done = 0;
        while (done < got) {
          ssize_t w = ::send(fd, buf + done, static_cast<size_t>(got - done), MSG_NOSIGNAL);
          if (w > 0) done += w;
          else if (w < 0 && errno != EAGAIN && errno != EINTR) break;
        }
      }
    }
    for (int fd : open) ::close(fd);
    ::close(ep);
  }

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// --- hold: many idle connections, one line each --------------------------------------

struct HoldResult {
  long kib = 0;
  double seconds = 0;
  bool ok = false;
};

// Opens `count` connections, echoes one line on each, and reports the growth
// of the process's resident set (the clients' own cost included).
HoldResult Hold(Server& server, int count) {
  HoldResult r;
  long before = ResidentKiB();
  auto start = Clock::now();
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    int fd = ConnectTo(server.port());
    if (fd < 0) break;
    fds.push_back(fd);
    ::send(fd, "ping\n", 5, MSG_NOSIGNAL);
  }
  size_t echoed = 0;
  char buf[16];
  for (int fd : fds) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::recv(fd, buf, 5, MSG_WAITALL) == 5) ++echoed;
  }
  r.seconds = Seconds(Clock::now() - start);
  // Let the server settle before measuring.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.kib = ResidentKiB() - before;
  r.ok = echoed == static_cast<size_t>(count);
  if (!r.ok) std::printf("  only %zu of %d connections echoed\n", echoed, count);
  for (int fd : fds) ::close(fd);
  return r;
}

// --- echo: busy connections ---------------------------------------------------------------

struct EchoResult {
  double perSecond = 0;     // bytes echoed per second
  double perCpuSecond = 0;  // bytes echoed per CPU second of the server's thread
};

EchoResult EchoThroughput(Server& server, int connections, size_t messageBytes, double seconds) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<int> fds;
  std::vector<size_t> pending(static_cast<size_t>(connections), 0);
  std::string message(messageBytes, 'e');
  for (int i = 0; i < connections; ++i) {
    int fd = ConnectTo(server.port());
    if (fd < 0) break;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(fds.size());
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    fds.push_back(fd);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    ::send(fds[i], message.data(), message.size(), MSG_NOSIGNAL);
    pending[i] = message.size();
  }
  uint64_t echoed = 0;
  std::vector<epoll_event> events(256);
  static char buf[65536];
  double cpuStart = server.CpuSeconds();
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
    for (int i = 0; i < n; ++i) {
      size_t k = events[static_cast<size_t>(i)].data.u32;
      ssize_t got = ::recv(fds[k], buf, sizeof buf, 0);
      if (got <= 0) continue;
      echoed += static_cast<uint64_t>(got);
      pending[k] -= std::min(pending[k], static_cast<size_t>(got));
      if (pending[k] == 0) {
        ::send(fds[k], message.data(), message.size(), MSG_NOSIGNAL);
        pending[k] = message.size();
      }
    }
  }
  double elapsed = Seconds(Clock::now() - start);
  double cpu = server.CpuSeconds() - cpuStart;
  for (int fd : fds) ::close(fd);
  ::close(ep);
  EchoResult r;
  r.perSecond = static_cast<double>(echoed) / elapsed;
  r.perCpuSecond = cpu > 0 ? static_cast<double>(echoed) / cpu : 0;
  return r;
}

// --- tls: handshakes per second -----------------------------------------------------------

double Handshakes(int port, double seconds, SSL_CTX* ctx) {
  uint64_t done = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    int fd = ConnectTo(port);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      // One byte each way, so the server has finished its side as well.
      char byte = 0;
      if (SSL_write(ssl, "x\n", 2) == 2 && SSL_read(ssl, &byte, 1) == 1) ++done;
    }
    SSL_free(ssl);
    ::close(fd);
  }
  return static_cast<double>(done) / Seconds(Clock::now() - start);
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// openssl s_server echoing reversed lines (-rev) on a free port it reports.
struct SServer {
  pid_t pid = -1;
  int port = 0;
  bool Start(const std::string& dir) {
    std::string log = dir + "/s_server.log";
    pid = fork();
    if (pid == 0) {
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      int in = ::open("/dev/null", O_RDONLY);
      dup2(in, 0);
      std::string cert = dir + "/server.pem", key = dir + "/server.key";
      execlp("stdbuf", "stdbuf", "-oL", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(), "-key",
             key.c_str(), "-rev", "-no_cache", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(log);
      std::string line;
      while (std::getline(in, line))
        if (line.rfind("ACCEPT 127.0.0.1:", 0) == 0) port = std::atoi(line.c_str() + 17);
    }
    return port > 0;
  }
  ~SServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

void Ratio(const char* what, double mine, double reference, const char* unit) {
  std::printf("  %-34s component %12.1f %s   reference %12.1f %s   ratio %.2f\n", what, mine, unit, reference, unit,
              reference > 0 ? mine / reference : 0.0);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int connections = 10000;
  if (const char* env = std::getenv("CRV_BENCH_CONNECTIONS")) connections = std::atoi(env);
  int limit = RaiseFileLimit(2 * connections + 200);
  if (2 * connections + 200 > limit) {
    connections = (limit - 200) / 2;
    std::printf("file limit %d: holding %d connections\n", limit, connections);
  }

  // CRV_BENCH_ONLY=hold|echo|tls runs one part.
  const char* only = std::getenv("CRV_BENCH_ONLY");
  auto runs = [only](const char* part) { return only == nullptr || std::strcmp(only, part) == 0; };

  if (runs("hold")) {
  std::printf("hold: %d connections, one line echoed on each\n", connections);
  HoldResult clientsOnly;
  {
    // What the client side alone costs: the reference server's memory is not in this process's heap.
    EpollServer reference;
    reference.Start();
    clientsOnly = Hold(reference, connections);
  }
  HoldResult component;
  {
    ComponentServer server(connections, {});
    if (!server.Start()) return 1;
    component = Hold(server, connections);
  }
  double perConnection = static_cast<double>(component.kib - clientsOnly.kib) * 1024.0 / connections;
  std::printf("  component: %ld KiB resident growth, reference (client sockets and epoll server): %ld KiB\n",
              component.kib, clientsOnly.kib);
  std::printf("  component memory per connection: %.0f bytes (%s)\n", perConnection,
              component.ok ? "every line echoed" : "NOT every line echoed");
  std::printf("  time to open and echo: component %.2f s, reference %.2f s, ratio %.2f\n", component.seconds,
              clientsOnly.seconds, clientsOnly.seconds > 0 ? clientsOnly.seconds / component.seconds : 0.0);

  }

  if (runs("echo")) {
    ComponentServer mine(1000, {});
    ComponentServer wide(1000, {}, 65536);
    EpollServer reference;
    if (!mine.Start() || !wide.Start() || !reference.Start()) return 1;
    auto keepBest = [](EchoResult& kept, const EchoResult& r) {
      kept.perSecond = std::max(kept.perSecond, r.perSecond);
      kept.perCpuSecond = std::max(kept.perCpuSecond, r.perCpuSecond);
    };
    // 1 KiB: a message is one DataIn piece at any MaxLineLength. 4 KiB: two
    // pieces (and two sends) at the default 2048, one at 65536.
    for (size_t messageBytes : {size_t{1024}, size_t{4096}}) {
      std::printf("echo: 100 connections, %zu KiB in flight each, 3 s\n", messageBytes / 1024);
      EchoResult best, bestWide, bestRef;
      for (int round = 0; round < 2; ++round) {
        keepBest(best, EchoThroughput(mine, 100, messageBytes, 3.0));
        keepBest(bestWide, EchoThroughput(wide, 100, messageBytes, 3.0));
        keepBest(bestRef, EchoThroughput(reference, 100, messageBytes, 3.0));
      }
      Ratio("echo throughput", best.perSecond / 1e6, bestRef.perSecond / 1e6, "MB/s");
      Ratio("echo, DefaultMaxLineLength 65536", bestWide.perSecond / 1e6, bestRef.perSecond / 1e6, "MB/s");
      Ratio("echo per server CPU second", best.perCpuSecond / 1e6, bestRef.perCpuSecond / 1e6, "MB  ");
      Ratio("  the same, MaxLineLength 65536", bestWide.perCpuSecond / 1e6, bestRef.perCpuSecond / 1e6, "MB  ");
    }
  }

  if (!runs("tls")) return 0;
  std::printf("tls: full handshakes per second, one client, 3 s\n");
  char dirTemplate[] = "/tmp/crv-bench-XXXXXX";
  std::string dir = mkdtemp(dirTemplate);
  if (!Run("cd " + dir +
           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
           " -out server.pem -days 2 -subj /CN=localhost >/dev/null 2>&1 && cat server.pem server.key > bundle.pem")) {
    std::printf("  openssl command failed: tls skipped\n");
    return 0;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  {
    ComponentServer mine(1000, dir + "/bundle.pem");
    SServer reference;
    if (!mine.Start() || !reference.Start(dir)) {
      std::printf("  a server did not start: tls skipped\n");
    } else {
      double a = 0, b = 0;
      for (int round = 0; round < 2; ++round) {
        a = std::max(a, Handshakes(mine.port(), 3.0, ctx));
        b = std::max(b, Handshakes(reference.port, 3.0, ctx));
      }
      Ratio("TLS handshakes", a, b, "/s  ");
    }
  }
  SSL_CTX_free(ctx);
  Run("rm -rf " + dir);
  return 0;
}
