/*
 * Gives scripted HTTP servers their common pieces. ReadRequest reads a head byte by byte and then
 * its announced body, and both servers here answer what it read with an empty 200. CountingServer
 * polls a nonblocking listener on its own thread, so Stop ends the loop within one poll interval
 * and then counts what is left in the backlog.
 */
#include "support/http/scripted_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace crv::test {

std::string ReadRequest(int fd) {
  std::string request;
  char c;
  while (request.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) request += c;
  const std::size_t pos = request.find("Content-Length: ");
  // Only the exact spelling "Content-Length: " is searched for, anywhere in the head; stoul reads
  // the digits after it and stops at the CR.
  if (pos != std::string::npos) request += ReadExactly(fd, std::stoul(request.substr(pos + 16)));
  return request;
}

std::vector<std::string> HostLines(const std::string& request) {
  std::vector<std::string> values;
  const std::string head = request.substr(0, request.find("\r\n\r\n"));
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    const std::size_t from = pos + 2;
    pos = head.find("\r\n", from);
    const std::string line = head.substr(from, pos == std::string::npos ? std::string::npos : pos - from);
    if (line.size() >= 5 && ::strncasecmp(line.c_str(), "Host:", 5) == 0) {
      const std::size_t value = line.find_first_not_of(' ', 5);
      values.push_back(value == std::string::npos ? std::string() : line.substr(value));
    }
  }
  return values;
}

std::string BinaryBody(std::size_t size) {
  std::string body(size, '\0');
  // A fixed seed gives the same bytes every run; the three shifts form a xorshift generator.
  std::uint32_t x = 2463534242u;
  for (auto& c : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  // Each 997th byte and the next become CR LF unless the pair would pass the end; for size 2000
  // they land at 0, 997 and 1994.
  for (std::size_t i = 0; i + 1 < size; i += 997) {
    body[i] = '\r';
    body[i + 1] = '\n';
  }
  return body;
}

RequestCatcher::RequestCatcher()
    : server_([this](int fd) {
        request_ = ReadRequest(fd);
        WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      }) {}

const std::string& RequestCatcher::Request() {
  server_.Join();
  return request_;
}

CountingServer::CountingServer() {
  // SOCK_NONBLOCK lets Stop drain the backlog with accept4, which fails instead of blocking once
  // no connection is left.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("counting server cannot listen");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++count_;
      // A five-second receive timeout keeps a client that never finishes its head from holding the
      // thread.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (!ReadRequest(fd).empty()) WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ::close(fd);
    }
  });
}

CountingServer::~CountingServer() {
  Stop();
  ::close(listener_);
}

int CountingServer::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  // Connections the kernel completed that were never accepted.
  for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    ++count_;
    ::close(fd);
  }
  return count_;
}

}  // namespace crv::test
