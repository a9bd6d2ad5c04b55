// What tests with a scripted HTTP server share: reading what the client sent
// and request or response bodies that show whether bytes went through a line
// reader.
#pragma once

#include <cstddef>
#include <string>

#include "support/net/one_shot_server.h"

namespace crv::test {

// Reads one request head from `fd` and, when it announces a Content-Length,
// that many bytes of body after it.
std::string ReadRequest(int fd);

// `size` bytes that are not text, with CRLF pairs every 997 bytes, where a
// line reader would notice them.
std::string BinaryBody(std::size_t size);

// A one-request server that keeps the request it was sent and answers 200
// with an empty body.
class RequestCatcher {
 public:
  RequestCatcher();
  int port() const { return server_.port(); }
  // Waits for the exchange to end; the request as ReadRequest read it.
  const std::string& Request();

 private:
  std::string request_;
  OneShotServer server_;  // last: its thread ends before the request goes
};

}  // namespace crv::test
