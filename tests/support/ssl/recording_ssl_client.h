// RecordingSslClient: a concrete TLS client connection for tests. It records
// every notification the connection raises towards the component layer, in
// order, and offers blocking helpers built on the connection's own wait
// step, so a test reads like a host program that uses blocking calls:
//
//     RecordingSslClient client;
//     ASSERT_EQ(client.Connect("localhost", server.port()), 0);   // TLS from the first byte
//     ASSERT_EQ(client.Send("hello\n"), 0);
//     ASSERT_EQ(client.WaitForText("olleh"), 0);
//
// Hooks (onServerAuthentication, onData, onConnected, onDisconnected) run
// inside the notification, after it is recorded, so a test can act from
// inside a handler the way a host does from inside an event. Waits are
// bounded (10 s unless given); a helper returns 0 when its condition holds
// and 301 when the wait ended first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/ssl_client.h"

namespace crv::test {

class RecordingSslClient : public net::SslClient {
 public:
  struct Received {
    std::string bytes;
    bool eol = false;
    bool operator==(const Received&) const = default;
  };
  struct ServerAuthentication {
    std::string certEncoded;
    std::string subject;
    std::string issuer;
    std::string status;
    bool acceptOffered = false;  // the value the connection passed in
  };

  RecordingSslClient();

  // --- what happened --------------------------------------------------------
  // Every notification as one text, in order:
  //   "status <text> <code>"         ConnectionStatus
  //   "connected <code> <description>"
  //   "disconnected <code> <description>"
  //   "error <code> <description>"
  //   "ready"                        ReadyToSend
  //   "data <text>" / "partial <text>" DataIn with eol true / false (CR as \r, LF as \n)
  //   "ssl <message>"                SSLStatus
  //   "auth <accept offered> <status>" SSLServerAuthentication
  std::vector<std::string> events;
  std::vector<Rc> connectedCodes;
  std::vector<std::string> connectedDescriptions;
  std::vector<Rc> disconnectedCodes;
  std::vector<std::pair<Rc, std::string>> errors;
  std::vector<std::string> sslStatuses;
  std::vector<ServerAuthentication> authentications;
  std::vector<Received> received;
  std::string receivedBytes;  // every delivered byte, concatenated
  int readyCount = 0;

  // --- hooks, run inside the notification -----------------------------------
  // Decides the server certificate: `accept` arrives as the check left it.
  std::function<void(RecordingSslClient&, const ServerAuthentication&, bool& accept)> onServerAuthentication;
  std::function<void(RecordingSslClient&, const Received&)> onData;
  std::function<void(RecordingSslClient&, Rc)> onConnected;
  std::function<void(RecordingSslClient&, Rc)> onDisconnected;

  // --- blocking helpers -------------------------------------------------------
  // Runs wait steps until `done` holds (0) or `timeoutMs` pass (301).
  Rc WaitUntil(const std::function<bool()>& done, int timeoutMs = kDefaultWaitMs);
  // Sets the remote end, connects through SetConnected(true) and waits for
  // Connected. Returns the first failing step's code, or Connected's code.
  Rc Connect(std::string_view host, int port, int timeoutMs = kDefaultWaitMs);
  // The same with SSL switched off first (a plain connection).
  Rc ConnectPlain(std::string_view host, int port, int timeoutMs = kDefaultWaitMs);
  // StartSSL on the open connection and waits for Connected.
  Rc StartSslAndWait(int timeoutMs = kDefaultWaitMs);
  // SendAll within a deadline of `timeoutMs`.
  Rc Send(std::string_view bytes, int timeoutMs = kDefaultWaitMs);
  Rc WaitForBytes(size_t total, int timeoutMs = kDefaultWaitMs);
  Rc WaitForText(std::string_view text, int timeoutMs = kDefaultWaitMs);
  Rc WaitForPieces(size_t count, int timeoutMs = kDefaultWaitMs);
  Rc WaitForDisconnected(int timeoutMs = kDefaultWaitMs);
  Rc WaitForSslStatus(std::string_view text, int timeoutMs = kDefaultWaitMs);
  // Handles notifications for `millis` without a condition: for checks that
  // something does not happen.
  void PumpFor(int millis);

  // Index of the first event starting with `prefix` (npos when none).
  size_t Find(std::string_view prefix) const;
  bool Has(std::string_view prefix) const { return Find(prefix) != std::string::npos; }

  // --- settings ----------------------------------------------------------------
  // Applies "Name=value" (or reads "Name") through the Config mechanism.
  Rc Set(std::string_view request);
  std::string Get(std::string_view name);

  static constexpr int kDefaultWaitMs = 10000;

 protected:
  void FireConnectionStatus(std::string_view connectionEvent, Rc statusCode, std::string_view description) override;
  void FireConnected(Rc statusCode, std::string_view description) override;
  void FireDisconnected(Rc statusCode, std::string_view description) override;
  void FireError(Rc errorCode, std::string_view description) override;
  void FireReadyToSend() override;
  void FireDataIn(char* text, size_t length, bool eol) override;
  void FireSSLStatus(std::string_view message) override;
  void FireSSLServerAuthentication(std::string_view certEncoded, std::string_view certSubject,
                                   std::string_view certIssuer, std::string_view status, bool& accept) override;

 private:
  void UseTimeout(int timeoutMs);
  std::string answer_;
};

}  // namespace crv::test
