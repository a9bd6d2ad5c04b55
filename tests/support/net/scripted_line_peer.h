// A scripted line server for cases a real server will not produce: it greets,
// answers each CR LF line it receives with `answer(line)` and keeps everything
// it received. An answer of "<close>" closes the connection instead.
//
//     ScriptedLinePeer peer([](const std::string& line) { return "250 ok\r\n"; });
//     client.Open(peer.port());
#pragma once

#include <functional>
#include <string>

#include "support/net/one_shot_server.h"

namespace crv::test {

class ScriptedLinePeer {
 public:
  using Answer = std::function<std::string(const std::string& line)>;

  explicit ScriptedLinePeer(Answer answer, std::string greeting = "220 ready\r\n");

  int port() const { return server_.port(); }
  // Waits until the client has gone and returns every byte it sent.
  const std::string& Received();

 private:
  std::string received_;
  OneShotServer server_;
};

}  // namespace crv::test
