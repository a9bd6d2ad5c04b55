#include "support/http/scripted_http.h"

#include <unistd.h>

#include <cstdint>

#include "support/net/one_shot_server.h"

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

}  // namespace crv::test
