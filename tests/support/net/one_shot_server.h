// A scripted peer for cases a real server will not produce: a thread of the
// test listens on a free loopback port, accepts one client and runs a script
// on the accepted socket (blocking calls), then closes it.
//
//     OneShotServer server([](int fd) { ReadExactly(fd, 9); WriteAll(fd, reply); });
//     client.Connect("127.0.0.1", server.port());
//     server.Join();
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace crv::test {

class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(int fd)> script);
  ~OneShotServer();
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  int port() const { return port_; }
  // Waits for the script to finish (the client must have connected).
  void Join();

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Blocking helpers for scripts. ReadExactly returns fewer bytes when the
// stream ends first; ReadUntilClosed reads to the end and reports how it
// ended (0 for an orderly end, else the errno, e.g. ECONNRESET).
std::string ReadExactly(int fd, size_t count);
std::string ReadUntilClosed(int fd, int* endErrno = nullptr);
bool WriteAll(int fd, std::string_view bytes);

}  // namespace crv::test
