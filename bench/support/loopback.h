// Plain blocking sockets on 127.0.0.1 for the benchmarks' reference programs
// and load generators (the code under measurement uses the library instead).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace crv::bench {

// A listening socket on a free loopback port (stored in `port`); -1 on failure.
// `typeFlags` is added to SOCK_STREAM (SOCK_CLOEXEC, SOCK_NONBLOCK).
inline int ListenOnLoopback(int backlog, int& port, int typeFlags = SOCK_CLOEXEC) {
  int fd = ::socket(AF_INET, SOCK_STREAM | typeFlags, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A connected socket to the loopback `port`; -1 on failure. With `noDelay`
// small writes go out at once.
inline int ConnectToLoopback(int port, bool noDelay = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (noDelay) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

}  // namespace crv::bench
