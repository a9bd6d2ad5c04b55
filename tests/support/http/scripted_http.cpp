#include "support/http/scripted_http.h"

#include <unistd.h>

#include <cstdint>


namespace crv::test {

std::string ReadRequest(int fd) {
  std::string request;
  char c;
  while (request.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) request += c;
  const std::size_t pos = request.find("Content-Length: ");
  if (pos != std::string::npos) request += ReadExactly(fd, std::stoul(request.substr(pos + 16)));
  return request;
}

std::string BinaryBody(std::size_t size) {
  std::string body(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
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

}  // namespace crv::test
