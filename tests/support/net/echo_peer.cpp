#include "support/net/echo_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace crv::test {
namespace {

// The port goes into network byte order. Port 0 lets bind choose any free port.
sockaddr_in6 Loopback6(int port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

// Binding a throwaway socket to [::1]:0 is the probe. The socket is closed whatever the result.
bool Ipv6LoopbackAvailable() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a = Loopback6(0);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A fresh socket is used for each attempt, since a socket whose connect failed is not reused.
// Attempts are 20 ms apart.
bool WaitForPort6(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a = Loopback6(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool EchoPeer::Start(bool ipv6) {
  if (FindProgram("socat").empty()) {
    failure_ = "socat is not installed";
    return false;
  }
  port_ = FreeLoopbackPort();
  // fork gives each client its own socat child, and reuseaddr lets the port be bound while old
  // connections linger.
  std::string listen = ipv6 ? "TCP6-LISTEN:" + std::to_string(port_) + ",bind=[::1],reuseaddr,fork"
                            : "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork";
  // Blocks of one pipe page: socat's PIPE echo writes into a pipe it alone
  // drains, and a larger write into a nearly full pipe blocks it for good.
  if (!process_.Start({"socat", "-d", "-d", "-b", "4096", listen, "PIPE"}, dir_.File("socat.log"))) {
    failure_ = "socat could not be started";
    return false;
  }
  // Polls in the same address family the listener was bound in.
  bool up = ipv6 ? WaitForPort6(port_) : WaitForPort(port_);
  if (!up) {
    failure_ = "socat did not open port " + std::to_string(port_) + ": " + Log();
    return false;
  }
  return true;
}

}  // namespace crv::test
