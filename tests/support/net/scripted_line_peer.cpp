/*
 * Serves a single connection on the server thread. It sends the greeting, splits the input at CR
 * LF and writes the answer to each line. It stops at end of input, on a receive error, or when an
 * answer is "<close>".
 */
#include "support/net/scripted_line_peer.h"

#include <sys/socket.h>

namespace crv::test {

ScriptedLinePeer::ScriptedLinePeer(Answer answer, std::string greeting)
    : server_([this, answer = std::move(answer), greeting = std::move(greeting)](int fd) {
        if (!greeting.empty()) WriteAll(fd, greeting);
        std::string pending;
        char buffer[4096];
        for (;;) {
          ssize_t n = recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) return;
          // received_ keeps the raw bytes, including a partial last line, while pending is
          // consumed line by line.
          received_.append(buffer, static_cast<size_t>(n));
          pending.append(buffer, static_cast<size_t>(n));
          size_t eol;
          while ((eol = pending.find("\r\n")) != std::string::npos) {
            std::string reply = answer(pending.substr(0, eol));
            pending.erase(0, eol + 2);
            if (reply == "<close>") return;
            WriteAll(fd, reply);
          }
        }
      }) {}

const std::string& ScriptedLinePeer::Received() {
  server_.Join();
  return received_;
}

}  // namespace crv::test
