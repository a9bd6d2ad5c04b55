// What tests with a scripted HTTP server share: reading what the client sent
// and request or response bodies that show whether bytes went through a line
// reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "support/net/one_shot_server.h"

namespace crv::test {

// Reads one request head from `fd` and, when it announces a Content-Length,
// that many bytes of body after it.
std::string ReadRequest(int fd);

// The values of the request's Host lines (the name in any case), in order.
std::vector<std::string> HostLines(const std::string& request);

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

// A server that answers each request 200 with an empty body and closes its
// connection, and counts the connections clients opened, so a test can tell
// that a request never reached it.
class CountingServer {
 public:
  CountingServer();
  ~CountingServer();
  CountingServer(const CountingServer&) = delete;
  CountingServer& operator=(const CountingServer&) = delete;

  int port() const { return port_; }
  // Stops serving; the connections opened, those still waiting to be
  // accepted included.
  int Stop();

 private:
  int listener_ = -1;
  int port_ = 0;
  int count_ = 0;  // written by the thread until it ends
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace crv::test
