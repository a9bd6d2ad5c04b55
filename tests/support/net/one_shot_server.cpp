#include "support/net/one_shot_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace crv::test {

OneShotServer::OneShotServer(std::function<void(int fd)> script) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding port 0 lets the kernel choose a port, and getsockname reads the chosen one back into
  // a. Any failing step throws.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("scripted peer cannot listen");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, script = std::move(script)] {
    // Bounded: a client that never comes does not hang the test.
    pollfd p{listener_, POLLIN, 0};
    // After 15000 ms, or on a poll error, the thread ends without running the script.
    if (poll(&p, 1, 15000) != 1) return;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // With these timeouts, a recv or send in the script fails after 15 s instead of blocking
    // forever.
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    script(fd);
    close(fd);
  });
}

OneShotServer::~OneShotServer() {
  // The thread still uses listener_, so it is joined before the listener is closed.
  Join();
  if (listener_ >= 0) close(listener_);
}

void OneShotServer::Join() {
  if (thread_.joinable()) thread_.join();
}

std::string ReadExactly(int fd, size_t count) {
  std::string out;
  char buf[4096];
  while (out.size() < count) {
    // Asks only for what is still missing. For example, count 10000 reads 4096, 4096, then 1808.
    ssize_t n = recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string ReadUntilClosed(int fd, int* endErrno) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    // 0 means the peer closed in order, and a negative recv passes on its errno.
    if (endErrno != nullptr) *endErrno = n == 0 ? 0 : errno;
    return out;
  }
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    // Partial sends are finished by the loop.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace crv::test
