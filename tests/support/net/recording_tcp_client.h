// RecordingTcpClient: a concrete TCP connection for tests. It records every
// notification the connection raises, in order, and offers blocking helpers
// built on the connection's own wait step, so a test reads like a host
// program that uses blocking calls:
//
//     RecordingTcpClient client;
//     ASSERT_EQ(client.Connect("127.0.0.1", echo.port()), 0);
//     ASSERT_EQ(client.Send("hello"), 0);
//     ASSERT_EQ(client.WaitForBytes(5), 0);
//     EXPECT_EQ(client.receivedBytes, "hello");
//
// Through a proxy, set the firewall first and connect to the remote end by
// name or address as the proxy should see it:
//
//     client.Set("FirewallType=2");
//     client.Set("FirewallHost=127.0.0.1");
//     client.Set("FirewallPort=" + std::to_string(proxyPort));
//     EXPECT_EQ(client.Connect("127.0.0.1", echo.port()), 0);
//
// Hooks (onData, onConnect, onClose) run inside the notification, after it is
// recorded, so a test can act from inside a handler the way a host does from
// inside an event. Waits are bounded (10 s unless given); a helper returns 0
// when its condition holds and 301 when the wait ended first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/tcp_client.h"

namespace crv::test {

class RecordingTcpClient : public net::TcpClient {
 public:
  struct Received {
    std::string bytes;
    bool lineComplete = false;
    bool operator==(const Received&) const = default;
  };

  RecordingTcpClient();

  // --- what happened --------------------------------------------------------
  // Every notification as one text, in order: "connect 0", "data hello",
  // "partial abc" (a piece with lineComplete false), "close 0",
  // "error 10054 <text>", "status <text> 0". Data is shown with CR as \r and
  // LF as \n.
  std::vector<std::string> events;
  std::vector<Rc> connectCodes;
  std::vector<Rc> closeCodes;
  std::vector<Received> received;
  std::string receivedBytes;  // every delivered byte, concatenated
  std::vector<std::pair<Rc, std::string>> errors;
  std::vector<std::pair<std::string, Rc>> statuses;
  int writableCount = 0;
  std::vector<uint64_t> progress;  // totals reported to the send progress hook

  // --- hooks, run inside the notification -----------------------------------
  std::function<void(RecordingTcpClient&, const Received&)> onData;
  std::function<void(RecordingTcpClient&, Rc)> onConnect;
  std::function<void(RecordingTcpClient&, Rc)> onClose;
  // Returned by the send progress hook (non-zero stops SendAll).
  Rc progressResult = 0;

  // --- blocking helpers -------------------------------------------------------
  // Runs wait steps until `done` holds (0) or `timeoutMs` pass (301).
  Rc WaitUntil(const std::function<bool()>& done, int timeoutMs = kDefaultWaitMs);
  // Sets the remote end, starts connecting and waits for the completion.
  // Returns the first failing step's code, or the connect completion's code.
  Rc Connect(std::string_view host, int port, int timeoutMs = kDefaultWaitMs);
  // SendAll within a deadline of `timeoutMs`.
  Rc Send(std::string_view bytes, bool withProgress = false, int timeoutMs = kDefaultWaitMs);
  Rc WaitForBytes(size_t total, int timeoutMs = kDefaultWaitMs);
  Rc WaitForPieces(size_t count, int timeoutMs = kDefaultWaitMs);
  Rc WaitForClose(int timeoutMs = kDefaultWaitMs);
  // Handles notifications for `millis` without a condition: for checks that
  // something does not happen.
  void PumpFor(int millis);

  // --- settings ----------------------------------------------------------------
  // Applies "Name=value" (or reads "Name") through the Config mechanism.
  Rc Set(std::string_view request);
  std::string Get(std::string_view name);

  using net::TcpClient::PostReadNotification;

  static constexpr int kDefaultWaitMs = 10000;

 protected:
  void OnConnectComplete(Rc code) override;
  void OnRemoteClosed(Rc code) override;
  void OnDataReceived(char* bytes, size_t count, bool lineComplete) override;
  void OnSocketError(Rc code, std::string_view text) override;
  void OnWritable() override;
  void OnConnectionStatus(std::string_view text, Rc code) override;
  Rc OnSendProgress(uint64_t totalSent) override;

 private:
  void UseTimeout(int timeoutMs);
  std::string answer_;
};

// Shows CR and LF as \r and \n.
std::string Printable(std::string_view bytes);

}  // namespace crv::test
